/*
 * Wraps two functions in a local QueueObserver class that passes each notice straight to its
 * function, on the thread that gives the notice. The caller sees only the base type.
 */
#pragma once
// The submission queue's observer as a test gives it: functions of its own, either empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "services/aeat/background_service.h"
#include "utils/json.h"

namespace nubelia::test {

// The functions are moved into the observer and live as long as it does, so anything they capture
// by reference must outlive the last shared pointer to it.
inline std::shared_ptr<QueueObserver> queue_observer_of(
    std::function<void(const std::string& status, const Json& details)> status,
    std::function<void(std::int64_t invoice_id, const std::string& invoice_number, const std::string& status)>
        accepted) {
  class Told : public QueueObserver {
   public:
    Told(std::function<void(const std::string&, const Json&)> s,
         std::function<void(std::int64_t, const std::string&, const std::string&)> a)
        : status_(std::move(s)), accepted_(std::move(a)) {}
    void status_changed(const std::string& s, const Json& details) override {
      // Calling an empty std::function throws, so a notice without a function is dropped.
      if (status_) status_(s, details);
    }
    void invoice_accepted(std::int64_t id, const std::string& number, const std::string& s) override {
      if (accepted_) accepted_(id, number, s);
    }

   private:
    std::function<void(const std::string&, const Json&)> status_;
    std::function<void(std::int64_t, const std::string&, const std::string&)> accepted_;
  };
  return std::make_shared<Told>(std::move(status), std::move(accepted));
}

}  // namespace nubelia::test
