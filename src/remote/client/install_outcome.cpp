#include "remote/client/install_outcome.hpp"

#include "proto/json/writer.hpp"

namespace tavo::remote::client {

std::string write_install_outcome(const RemoteInstallOutcome& outcome) {
  std::string out;
  proto::json::write_record_text(out, outcome);
  return out;
}

}  // namespace tavo::remote::client
