#pragma once
// The host connection's name for the session byte budget of base.

#include "base/outbound_budget.hpp"

namespace tavo::remote::server {

using tavo::OutboundBudget;
using tavo::wait_for_room;

}  // namespace tavo::remote::server
