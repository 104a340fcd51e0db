// libldns's decoder, in a file of its own: its headers define names that
// clash with the C++ library's.
#include <ldns/ldns.h>

#include <cstddef>
#include <cstdint>

bool LdnsDecode(const uint8_t* data, size_t size) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return false;
  ldns_pkt_free(pkt);
  return true;
}
