#pragma once
// The utilities callers commonly need together: tax-number and IBAN checks, display
// formatting, the connectivity probe, resource location and the TLS context.
#include "utils/formatters.h"
#include "utils/network_utils.h"
#include "utils/resource_utils.h"
#include "utils/ssl_utils.h"
#include "utils/validators.h"
