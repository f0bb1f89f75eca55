#pragma once
// The network profile of the tests that connect through the smart connect to hosts of their
// own: the LAN probe's bound raised from 0.65 s to 3 s, since on a loaded machine a
// sanitizer build's PIN handshake can outlast the default, and what the tests look at is
// the session or the choice of path, not that bound. Head starts and the tiebreak keep
// their values.

#include "proto/records/network_profile.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::test {

inline proto::records::DynamicNetworkProfile patient_profile() {
  proto::records::DynamicNetworkProfile p;
  p.lan_probe_timeout_ms = 3000;
  return p;
}

/// Puts the patient profile in force while it lives, and the default one after.
class PatientProbes {
 public:
  PatientProbes() { (void)remote::net_profile::apply_network_profile(patient_profile(), true); }
  ~PatientProbes() { (void)remote::net_profile::apply_network_profile(proto::records::DynamicNetworkProfile{}, true); }
  PatientProbes(const PatientProbes&) = delete;
  PatientProbes& operator=(const PatientProbes&) = delete;
};

}  // namespace tavo::test
