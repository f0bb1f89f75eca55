#include "remote/cloud/cloud_http_clients.hpp"

#include <mutex>
#include <utility>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

namespace {

std::shared_ptr<net::NetCaches> or_own(std::shared_ptr<net::NetCaches> net) {
  return net ? std::move(net) : std::make_shared<net::NetCaches>();
}

}  // namespace

CloudHttpClients::CloudHttpClients(std::shared_ptr<net::NetCaches> net)
    : general_(&cloud_http_client_settings, false, net = or_own(std::move(net))),
      direct_(&cloud_http_client_settings, true, net),
      update_(&ota_http_client_settings, false, net),
      update_direct_(&ota_http_client_settings, true, net) {}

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
  TRY(auto built, build());
  std::unique_lock write(lock_);
  if (!client_) client_ = std::move(built);
  return client_;
}

void CloudHttpClients::Slot::reset() {
  {
    std::shared_lock read(lock_);
    if (!client_) return;
  }
  auto built = build();
  std::unique_lock write(lock_);
  client_ = built ? std::move(*built) : nullptr;
}

Result<HttpClientHandle> CloudHttpClients::Slot::build() const {
  HttpClientSettings settings = settings_(direct_);
  settings.net_caches = net_;
  return HttpClient::build(std::move(settings));
}

}  // namespace tavo::remote::cloud
