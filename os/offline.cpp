// Offline network and device services: every socket, SSL, web request,
// network configuration, local-wireless, microphone, HID and system-launch
// call answers at once that there is no network and no device. The DMA copy
// is carried out in guest memory.
#include <atomic>
#include <initializer_list>
#include <utility>
#include <cstring>
#include <string>

#include "core/guest_memory.h"
#include "os/call_layer.h"
#include "os/hle.h"
#include "os/registration.h"

namespace zorv::os {
namespace {

using ppc::Context;

// Guest addresses of two constant strings. Both stay 0 until register_offline allocates and fills
// them, and nothing changes them afterwards, so handlers read them without a lock.
std::uint32_t g_zero_ip = 0;
std::uint32_t g_curl_offline = 0;

// The stubs below work through r3 alone, which carries the first argument in and the result out.
// They leave output buffers untouched, so a caller learns of the failure only from the returned
// value.
void ret0(Context& c, std::uint8_t*) { c.gpr[3] = 0; }
void ret_fail(Context& c, std::uint8_t*) { c.gpr[3] = 0xFFFFFFFFu; }
// The top bit is set, so the value is negative when the guest reads it as a signed result.
void ret_result_fail(Context& c, std::uint8_t*) { c.gpr[3] = 0xA0B12C80u; }
// The guest is big-endian, which is also network byte order, so the argument already in r3 is the
// converted value.
void identity(Context&, std::uint8_t*) {}
void ret1(Context& c, std::uint8_t*) { c.gpr[3] = 1; }
void ret7(Context& c, std::uint8_t*) { c.gpr[3] = 7; }
void ret50(Context& c, std::uint8_t*) { c.gpr[3] = 50; }
void zero_ip(Context& c, std::uint8_t*) { c.gpr[3] = g_zero_ip; }
void curl_offline(Context& c, std::uint8_t*) { c.gpr[3] = g_curl_offline; }

// Copies count 32-bit words from r4 to r3 and finishes before it returns, which is why
// DMAEWaitDone can be a constant 1. The result is a 64-bit stamp in the register pair r3:r4, high
// word first.
void dmae_copy(Context& c, std::uint8_t* base) {
  static std::atomic<std::uint32_t> stamp{0};
  std::uint32_t dst = c.gpr[3], src = c.gpr[4], count = c.gpr[5], mode = c.gpr[6];
  // A count of 0x40000001 would wrap to 4 in 32 bits and pass the range checks below as a one-word
  // copy.
  std::uint64_t bytes = std::uint64_t{count} * 4;  // in 64 bits: count * 4 may pass 2^32
  // Both ranges are checked before the first byte is written. An empty or out-of-range request
  // copies nothing but still receives a stamp.
  if (bytes != 0 && guest_span_ok(dst, bytes) && guest_span_ok(src, bytes)) {
    // The two ranges may overlap, which memcpy does not allow. The byte swaps then work in place
    // on the destination.
    std::memmove(base + dst, base + src, bytes);
    // Swaps within each 16-bit half: 11 22 33 44 becomes 22 11 44 33. bytes is a multiple of 4, so
    // i + 1 stays inside the range.
    if (mode == 1) {
      for (std::uint64_t i = 0; i < bytes; i += 2) std::swap(base[dst + i], base[dst + i + 1]);
    } else if (mode == 2) {
      // Reverses each 32-bit word: 11 22 33 44 becomes 44 33 22 11. Going through memcpy keeps
      // this valid for a destination that is not word-aligned.
      for (std::uint64_t i = 0; i < bytes; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, base + dst + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(base + dst + i, &w, 4);
      }
    }
  }
  c.gpr[3] = 0;
  // fetch_add returns the old value, so the first stamp is 1. The counter is atomic because
  // several guest threads may copy at once and each needs its own stamp.
  c.gpr[4] = stamp.fetch_add(1) + 1;
}

// Writes a big-endian word through an output argument when it is not null.
void write_out(std::uint8_t* base, std::uint32_t addr, std::uint32_t v) {
  if (addr != 0 && guest_span_ok(addr, 4)) ppc::store32(base, addr, v);
}
// Stores false as a single byte; a word store would overwrite the three bytes next to the guest's
// bool.
void write_bool_out(std::uint8_t* base, std::uint32_t addr) {
  if (addr != 0) base[addr] = 0;
}

// Builds the "library.name" key, such as "dmae.DMAEWaitDone", the same form that the REG macro of
// nn_save produces.
void reg(const char* library, const char* name, ppc::GuestFunction fn) {
  std::string full = std::string(library) + "." + name;
  ppc::register_import(full.c_str(), fn);
}
void reg_all(const char* library, std::initializer_list<const char*> names, ppc::GuestFunction fn) {
  for (const char* n : names) reg(library, n, fn);
}

// Mangled C++ names, which must match the guest's imports character for character. Keep the array
// size equal to the number of entries: a larger size leaves null pointers at the end, which reg
// would turn into a string.
const char* const kUdsNames[27] = {
    "AddOutsideClient__Q3_2nn3uds4CafeFRQ4_2nn3uds4Cafe24NodeInformationForBridge",
    "AllowToConnect__Q3_2nn3uds4CafeFv",
    "AttachForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
    "Attach__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptorUsUcUi",
    "CreateBridgeNetwork__Q3_2nn3uds4CafeFPCQ4_2nn3uds4Cafe24BridgeNetworkInformationUc",
    "CreateEndpoint__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
    "CreateLocalCommunicationId__Q3_2nn3uds4CafeFUib",
    "CreateNetwork__Q3_2nn3uds4CafeFUcT1UiPCcT3T1",
    "DeleteOutsideClient__Q3_2nn3uds4CafeFUs",
    "DestroyBridgeNetwork__Q3_2nn3uds4CafeFv",
    "DestroyEndpoint__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
    "DestroyNetwork__Q3_2nn3uds4CafeFv",
    "DisallowToConnect__Q3_2nn3uds4CafeFb",
    "EjectClient__Q3_2nn3uds4CafeFUs",
    "Finalize__Q3_2nn3uds4CafeFv",
    "GetApplicationDataFromBeacon__Q3_2nn3uds4CafeFPvPUiUi",
    "GetConnectionStatusForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe25ConnectionStatusForBridge",
    "GetConnectionStatus__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe16ConnectionStatus",
    "GetNodeInformationForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe24NodeInformationForBridgeUs",
    "GetNodeInformation__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe15NodeInformationUs",
    "Initialize__Q3_2nn3uds4CafeFPvUi",
    "PollStateChange__Q3_2nn3uds4CafeFUc",
    "ReceiveBridgedPacket__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPvPUiPUsT4PUcUiUc",
    "ReceiveFrom__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPvPUiPUsUiUc",
    "SendBridgedPacket__Q3_2nn3uds4CafeFQ4_2nn3uds4Cafe18EndpointDescriptorPCvUiUsT4UcT6",
    "SendTo__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPCvUiUsUcT5",
    "SetApplicationDataToBeacon__Q3_2nn3uds4CafeFPCvUi",
};

}  // namespace

// Needs r.memory to be set already, since the strings are allocated in guest memory before the
// handlers that return them are registered.
void register_offline(Runtime& r) {
  std::uint8_t* base = r.memory->base;
  g_zero_ip = r.memory->alloc_hle(8, 4);
  // Seven characters and the terminating zero.
  std::memcpy(base + g_zero_ip, "0.0.0.0", 8);
  g_curl_offline = r.memory->alloc_hle(30, 4);
  // The text has 29 characters, so 30 bytes include the terminating zero; a longer text needs both
  // this size and the allocation changed.
  std::memcpy(base + g_curl_offline, "network unavailable (offline)", 30);

  // Setup and client registration succeed, but no device is ever announced from here; the transfer
  // calls below fail.
  reg_all("nsyshid", {"HIDSetup", "HIDTeardown", "HIDAddClient", "HIDDelClient"}, ret0);
  reg_all("nsyshid", {"HIDGetIdle", "HIDRead", "HIDSetIdle", "HIDSetProtocol", "HIDSetReport"}, ret_fail);
  reg_all("mic",
          {"MICClose", "MICGetState", "MICGetStatus", "MICInit", "MICOpen", "MICSetDataConsumed", "MICSetState",
           "MICUninit"},
          ret_fail);
  reg_all("usb_mic",
          {"USBMICClose", "USBMICGetState", "USBMICGetStatus", "USBMICInit", "USBMICOpen", "USBMICSetDataConsumed",
           "USBMICSetState", "USBMICStart", "USBMICStop"},
          ret_fail);
  reg("dmae", "DMAECopyMem", dmae_copy);
  reg("dmae", "DMAEWaitDone", ret1);
  // Zero has two meanings here: success for the library set-up calls, but a null host entry from
  // gethostbyname and "not a valid address" from inet_pton.
  reg_all("nsysnet",
          {"socket_lib_init", "socket_lib_finish", "set_resolver_allocator", "NSSLInit", "NSSLFinish", "gethostbyname",
           "inet_pton"},
          ret0);
  reg_all("nsysnet",
          {"socket", "bind", "connect", "recv", "recvfrom", "select", "send", "sendto", "setsockopt", "shutdown",
           "socketclose", "getsockname", "NSSLCreateContext", "NSSLDestroyContext", "NSSLAddServerPKI",
           "NSSLAddServerPKIGroups"},
          ret_fail);
  reg_all("nsysnet", {"htonl", "htons", "ntohl", "ntohs"}, identity);
  // The same error code whichever socket call failed last, as no error state is kept.
  reg("nsysnet", "socketlasterr", ret50);
  reg("nsysnet", "inet_ntoa", zero_ip);
  // For the init and append calls zero is a null handle or list, so the game gets no curl object
  // to work with; for curl_global_init it means success.
  reg_all("nlibcurl",
          {"curl_global_init", "curl_global_init_mem", "curl_global_cleanup", "curl_easy_cleanup", "curl_easy_reset",
           "curl_multi_cleanup", "curl_share_cleanup", "curl_slist_free_all", "curl_easy_init", "curl_multi_init",
           "curl_share_init", "curl_slist_append", "curl_multi_info_read"},
          ret0);
  reg_all("nlibcurl",
          {"curl_easy_perform", "curl_easy_setopt", "curl_easy_getinfo", "curl_easy_pause", "curl_multi_add_handle",
           "curl_multi_remove_handle", "curl_multi_perform", "curl_multi_fdset", "curl_multi_timeout",
           "curl_share_setopt"},
          ret7);
  reg("nlibcurl", "curl_easy_strerror", curl_offline);
  reg_all("nn_ac", {"Initialize__Q2_2nn2acFv", "Finalize__Q2_2nn2acFv", "Close__Q2_2nn2acFv"}, ret0);
  reg_all("nn_ac",
          {"Connect__Q2_2nn2acFv", "GetAssignedAddress__Q2_2nn2acFPUl", "GetAssignedSubnet__Q2_2nn2acFPUl",
           "GetMacAddress__Q2_2nn2acFPQ3_2nn2ac10MacAddress", "GetNetworkInterface__Q2_2nn2acFPC16netconf_profile_",
           "ReadConfig__Q2_2nn2acFQ3_2nn2ac11ConfigIdNumP16netconf_profile_"},
          ret_result_fail);
  // The output pointer arrives in r3, which also carries the result, so the flag must be written
  // before r3 is overwritten.
  reg("nn_ac", "IsApplicationConnected__Q2_2nn2acFPb", [](Context& c, std::uint8_t* b) {
    write_bool_out(b, c.gpr[3]);
    c.gpr[3] = 0;
  });
  // The configuration id takes r3 here, which moves the output pointer to r4.
  reg("nn_ac", "IsConfigExisting__Q2_2nn2acFQ3_2nn2ac11ConfigIdNumPb", [](Context& c, std::uint8_t* b) {
    write_bool_out(b, c.gpr[4]);
    c.gpr[3] = 0;
  });
  reg("nn_ac", "GetStartupId__Q2_2nn2acFPQ3_2nn2ac11ConfigIdNum", [](Context& c, std::uint8_t* b) {
    write_out(b, c.gpr[3], 0);
    c.gpr[3] = 0;
  });
  // The query itself succeeds; the stored code is what reports the failed connection.
  reg("nn_ac", "GetLastErrorCode__Q2_2nn2acFPUi", [](Context& c, std::uint8_t* b) {
    write_out(b, c.gpr[3], 1159908);
    c.gpr[3] = 0;
  });
  reg_all("nn_ndm",
          {"EnableConcurrentConnection__Q2_2nn3ndmFv", "Finalize__Q2_2nn3ndmFv", "Initialize__Q2_2nn3ndmFv",
           "ResumeDaemons__Q2_2nn3ndmFUi", "SuspendDaemons__Q2_2nn3ndmFUi"},
          ret0);
  reg_all("nn_acp", {"ACPGetNetworkTime", "ACPConvertNetworkTimeToOSCalendarTime"}, ret_fail);
  reg_all("sysapp", {"SYSLaunchSettings", "SYSLaunchAccount"}, ret0);
  // Initialize and Finalize fail too, so local wireless is refused from its first call.
  for (const char* n : kUdsNames) reg("nn_uds", n, ret_result_fail);
}

}  // namespace zorv::os
