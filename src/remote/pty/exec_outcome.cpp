#include "remote/pty/exec_outcome.hpp"

#include <utility>

#include "json/read_record.hpp"

namespace tavo::remote::pty {

proto::messages::evt::ExecCommandResult exec_command_result(std::string req_tag,
                                                            ExecCommandOutcome outcome) {
  proto::messages::evt::ExecCommandResult r;
  r.req_tag = std::move(req_tag);
  r.exit_code = outcome.exit_code;
  r.timed_out = outcome.timed_out;
  r.stdout_text = std::move(outcome.stdout_text);
  r.stderr_text = std::move(outcome.stderr_text);
  r.truncated = outcome.truncated;
  r.duration_ms = outcome.duration_ms;
  return r;
}

}  // namespace tavo::remote::pty

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(remote::pty::ExecCommandOutcome)

}  // namespace tavo::json
