#pragma once

#include <memory>
#include <string>
#include <vector>

#include "xmpp/engine/sasl_mechanism.h"

namespace arx::xmpp {

// Picks and creates the SASL mechanism for a login.
class SaslHandler {
 public:
  virtual ~SaslHandler() = default;
  // Empty when none of the offered mechanisms will do.
  virtual std::string ChooseMechanism(const std::vector<std::string>& offered, bool encrypted) = 0;
  // Null for a name the handler does not know.
  virtual std::unique_ptr<SaslMechanism> CreateMechanism(const std::string& name) = 0;
};

}  // namespace arx::xmpp
