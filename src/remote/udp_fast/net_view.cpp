#include "remote/udp_fast/net_view.hpp"

namespace tavo::remote::udp_fast {

FastPathNetView current_fast_path_net_view() { return {}; }

}  // namespace tavo::remote::udp_fast
