// rtnetlink address messages as the kernel might send them: parsing never
// crashes or reads out of bounds, and the choice rules accept what comes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorla/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view messages(reinterpret_cast<const char*>(data), size);
  for (int index : {1, 2}) {
    std::vector<vorla::InterfaceAddress> addresses = vorla::ParseAddressMessages(messages, index);
    std::optional<vorla::IpBytes> v4 = vorla::ChooseIpv4(addresses);
    if (v4 && !vorla::IsPublicIpv4(*v4)) std::abort();
    std::optional<vorla::IpBytes> v6 = vorla::ChooseIpv6(addresses);
    if (v6 && vorla::IsIpv4(*v6)) std::abort();
  }
  return 0;
}
