#include "proto/cloud/mesh_registration.hpp"

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::MeshDeviceRegistration)
}  // namespace tavo::json

namespace tavo::proto::cloud {

std::string write_mesh_device_registration(const MeshDeviceRegistration& registration) {
  std::string out;
  json::write_record_text(out, registration);
  return out;
}

Result<MeshDeviceRegistration> read_mesh_device_registration_text(std::string_view text) {
  return read_cloud_text<MeshDeviceRegistration>(text);
}

Result<MeshDeviceRegistration> read_mesh_device_registration_held(json::ValueRef value) {
  return read_cloud_held<MeshDeviceRegistration>(value);
}

}  // namespace tavo::proto::cloud
