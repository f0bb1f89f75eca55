#include "remote/client/install_outcome.hpp"

#include "json/writer.hpp"

namespace tavo::remote::client {

std::string write_install_outcome(const RemoteInstallOutcome& outcome) {
  std::string out;
  tavo::json::write_record_text(out, outcome);
  return out;
}

}  // namespace tavo::remote::client
