#include "core/vm_control.hpp"

namespace tavo::core {
namespace {

std::string dry_run_socket(const VmId& id) { return "/tmp/tavovm-" + id.text + ".qmp.sock"; }

}  // namespace

VmHandle VmHandle::make(VmId id, std::string qmp_socket, std::optional<std::uint32_t> pid,
                        std::unique_ptr<VmInstanceControl> control) {
  return VmHandle{std::move(id), std::move(qmp_socket), pid, std::nullopt, std::move(control)};
}

CoreResult<VmHandle> DryRunLauncher::launch(const VmConfig& config) {
  return VmHandle::make(config.id, dry_run_socket(config.id), std::nullopt, std::make_unique<DryRunControl>());
}

CoreResult<VmHandle> DryRunLauncher::adopt(const VmConfig& config, const VmRuntime& runtime) {
  return VmHandle::make(config.id, runtime.qmp_socket.value_or(dry_run_socket(config.id)), runtime.qemu_pid,
                        std::make_unique<DryRunControl>(runtime.serial));
}

}  // namespace tavo::core
