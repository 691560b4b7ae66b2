#pragma once
// The event record's XML document, signed when a signing certificate is configured. Declared
// here, beside the event log that asks for it; the XML service above answers it.
#include <string>

#include "models/evento.h"

namespace nubelia {

class EventXmlWriter {
 public:
  virtual ~EventXmlWriter() = default;
  virtual std::string event_xml(const RegistroEvento& record) const = 0;
};

}  // namespace nubelia
