#include "remote/cloud/cloud_http_clients.hpp"

#include <mutex>
#include <utility>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

CloudHttpClients::CloudHttpClients()
    : general_(&make_http_client_inner, false),
      direct_(&make_http_client_inner, true),
      update_(&make_ota_http_client_inner, false),
      update_direct_(&make_ota_http_client_inner, true) {}

Result<HttpClientHandle> CloudHttpClients::general() { return general_.get(); }
Result<HttpClientHandle> CloudHttpClients::direct() { return direct_.get(); }
Result<HttpClientHandle> CloudHttpClients::update() { return update_.get(); }
Result<HttpClientHandle> CloudHttpClients::update_direct() { return update_direct_.get(); }

Result<HttpClientHandle> CloudHttpClients::preferred() { return starts_direct() ? direct() : general(); }

void CloudHttpClients::reset() {
  starts_direct_->store(false, std::memory_order_relaxed);
  for (Slot* slot : {&general_, &direct_, &update_, &update_direct_}) slot->reset();
}

Result<HttpClientHandle> CloudHttpClients::Slot::get() {
  {
    std::shared_lock read(lock_);
    if (client_) return client_;
  }
  TRY(auto built, build_(direct_));
  std::unique_lock write(lock_);
  if (!client_) client_ = std::move(built);
  return client_;
}

void CloudHttpClients::Slot::reset() {
  {
    std::shared_lock read(lock_);
    if (!client_) return;
  }
  auto built = build_(direct_);
  std::unique_lock write(lock_);
  client_ = built ? std::move(*built) : nullptr;
}

}  // namespace tavo::remote::cloud
