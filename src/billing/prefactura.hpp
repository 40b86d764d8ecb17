// The fiscal pre-invoice: the data an outside service needs to stamp one
// invoice as a Mexican CFDI 4.0, as a JSON document. Reading only.
#pragma once
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::billing {

// The `CfdiPreInvoice` of the live invoice `invoice_id`, every object's keys
// in ascending byte order. Throws core::CommandError "Invoice not found",
// the personal database's opening error, or "Failed to fetch branding: ..."
// when the branding read fails; a failed read of the invoice is the db::DbError
// it is (a refusal when it carries a code of its own, otherwise a fault).
core::Json export_invoice_prefactura(db::Pool& pool, const std::string& invoice_id);

}  // namespace talvenora::billing
