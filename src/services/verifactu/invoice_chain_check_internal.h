#pragma once
// The chain check without reading the stored AEAT records back (their texts are not even
// fetched): what the check cost before that read-back, the anchor its benchmark times it
// beside.
#include <string>

#include "services/verifactu/invoice_chain_check.h"

namespace nubelia::chain_check_detail {

ChainCheckReport check_invoice_chains_without_aeat_records(const Database& database,
                                                           const std::string& issuer_nif = {});

}  // namespace nubelia::chain_check_detail
