#pragma once
// The configuration tables in one place: translations, VAT rates, invoice types, payment
// types, rectification reasons, the VERI*FACTU configuration and the version.
#include "config/settings.h"
#include "config/verifactu_config.h"
#include "config/version.h"
