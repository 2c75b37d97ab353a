// Accounts, system configuration and the offline network and device services.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/os/os_env.h"

using namespace zorv;
using namespace zorv::test;
using ppc::load32;
using ppc::store32;

namespace {

// Calls the registered offline services by import name, as a guest would, and checks r3, r4 and
// the guest memory they write. One table test covers the fixed answers in bulk, while the later
// tests look at outputs, null pointers, copies and configuration records. They share this scratch
// area and the process-wide runtime, so a test fills the bytes it depends on before a call, often
// with a marker that tells a written value from a leftover one. Offsets above kOut keep records,
// data and copy buffers apart within the committed scratch memory.
constexpr std::uint32_t kOut = kScratch + 0x8000;

// An import's full name, library and function joined by a dot as resolve_import expects, and the
// r3 it must return.
struct Answer {
  std::string name;
  std::uint32_t r3;
};

// Expands one library and its short names into full import names that share a single expected
// answer, so the table below can be grouped by result.
std::vector<Answer> with(const char* library, std::initializer_list<const char*> names, std::uint32_t r3) {
  std::vector<Answer> v;
  for (const char* n : names) v.push_back({std::string(library) + "." + n, r3});
  return v;
}

// Every name these libraries register, called once with harmless arguments,
// answering as its table says. The output-writing ones get a scratch word.
TEST(OfflineServices, EveryNameAnswers) {
  const std::uint32_t fail = 0xFFFFFFFFu, rfail = 0xA0B12C80u;
  std::vector<Answer> all;
  auto add = [&](std::vector<Answer> v) { all.insert(all.end(), v.begin(), v.end()); };
  add(with("nsyshid", {"HIDSetup", "HIDTeardown", "HIDAddClient", "HIDDelClient"}, 0));
  add(with("nsyshid", {"HIDGetIdle", "HIDRead", "HIDSetIdle", "HIDSetProtocol", "HIDSetReport"}, fail));
  add(with("mic", {"MICClose", "MICGetState", "MICGetStatus", "MICInit", "MICOpen", "MICSetDataConsumed", "MICSetState",
                   "MICUninit"},
           fail));
  add(with("usb_mic", {"USBMICClose", "USBMICGetState", "USBMICGetStatus", "USBMICInit", "USBMICOpen",
                       "USBMICSetDataConsumed", "USBMICSetState", "USBMICStart", "USBMICStop"},
           fail));
  add(with("dmae", {"DMAEWaitDone"}, 1));
  add(with("nsysnet", {"socket_lib_init", "socket_lib_finish", "set_resolver_allocator", "NSSLInit", "NSSLFinish",
                       "gethostbyname", "inet_pton"},
           0));
  add(with("nsysnet", {"socket", "bind", "connect", "recv", "recvfrom", "select", "send", "sendto", "setsockopt",
                       "shutdown", "socketclose", "getsockname", "NSSLCreateContext", "NSSLDestroyContext",
                       "NSSLAddServerPKI", "NSSLAddServerPKIGroups"},
           fail));
  // The expected value is kOut only because the loop below passes kOut as the first argument. The
  // guest is big-endian, so host and network byte order agree and nothing is swapped.
  add(with("nsysnet", {"htonl", "htons", "ntohl", "ntohs"}, kOut));  // identity: the argument
  add(with("nsysnet", {"socketlasterr"}, 50));
  add(with("nlibcurl", {"curl_global_init", "curl_global_init_mem", "curl_global_cleanup", "curl_easy_cleanup",
                        "curl_easy_reset", "curl_multi_cleanup", "curl_share_cleanup", "curl_slist_free_all",
                        "curl_easy_init", "curl_multi_init", "curl_share_init", "curl_slist_append",
                        "curl_multi_info_read"},
           0));
  add(with("nlibcurl", {"curl_easy_perform", "curl_easy_setopt", "curl_easy_getinfo", "curl_easy_pause",
                        "curl_multi_add_handle", "curl_multi_remove_handle", "curl_multi_perform", "curl_multi_fdset",
                        "curl_multi_timeout", "curl_share_setopt"},
           7));
  add(with("nn_ac", {"Initialize__Q2_2nn2acFv", "Finalize__Q2_2nn2acFv", "Close__Q2_2nn2acFv",
                     "IsApplicationConnected__Q2_2nn2acFPb", "IsConfigExisting__Q2_2nn2acFQ3_2nn2ac11ConfigIdNumPb",
                     "GetStartupId__Q2_2nn2acFPQ3_2nn2ac11ConfigIdNum", "GetLastErrorCode__Q2_2nn2acFPUi"},
           0));
  add(with("nn_ac", {"Connect__Q2_2nn2acFv", "GetAssignedAddress__Q2_2nn2acFPUl", "GetAssignedSubnet__Q2_2nn2acFPUl",
                     "GetMacAddress__Q2_2nn2acFPQ3_2nn2ac10MacAddress",
                     "GetNetworkInterface__Q2_2nn2acFPC16netconf_profile_",
                     "ReadConfig__Q2_2nn2acFQ3_2nn2ac11ConfigIdNumP16netconf_profile_"},
           rfail));
  add(with("nn_ndm", {"EnableConcurrentConnection__Q2_2nn3ndmFv", "Finalize__Q2_2nn3ndmFv", "Initialize__Q2_2nn3ndmFv",
                      "ResumeDaemons__Q2_2nn3ndmFUi", "SuspendDaemons__Q2_2nn3ndmFUi"},
           0));
  add(with("nn_acp", {"ACPGetNetworkTime", "ACPConvertNetworkTimeToOSCalendarTime"}, fail));
  add(with("sysapp", {"SYSLaunchSettings", "SYSLaunchAccount"}, 0));
  add(with("nn_uds",
           {"AddOutsideClient__Q3_2nn3uds4CafeFRQ4_2nn3uds4Cafe24NodeInformationForBridge",
            "AllowToConnect__Q3_2nn3uds4CafeFv",
            "AttachForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
            "Attach__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptorUsUcUi",
            "CreateBridgeNetwork__Q3_2nn3uds4CafeFPCQ4_2nn3uds4Cafe24BridgeNetworkInformationUc",
            "CreateEndpoint__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
            "CreateLocalCommunicationId__Q3_2nn3uds4CafeFUib", "CreateNetwork__Q3_2nn3uds4CafeFUcT1UiPCcT3T1",
            "DeleteOutsideClient__Q3_2nn3uds4CafeFUs", "DestroyBridgeNetwork__Q3_2nn3uds4CafeFv",
            "DestroyEndpoint__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe18EndpointDescriptor",
            "DestroyNetwork__Q3_2nn3uds4CafeFv", "DisallowToConnect__Q3_2nn3uds4CafeFb",
            "EjectClient__Q3_2nn3uds4CafeFUs", "Finalize__Q3_2nn3uds4CafeFv",
            "GetApplicationDataFromBeacon__Q3_2nn3uds4CafeFPvPUiUi",
            "GetConnectionStatusForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe25ConnectionStatusForBridge",
            "GetConnectionStatus__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe16ConnectionStatus",
            "GetNodeInformationForBridge__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe24NodeInformationForBridgeUs",
            "GetNodeInformation__Q3_2nn3uds4CafeFPQ4_2nn3uds4Cafe15NodeInformationUs",
            "Initialize__Q3_2nn3uds4CafeFPvUi", "PollStateChange__Q3_2nn3uds4CafeFUc",
            "ReceiveBridgedPacket__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPvPUiPUsT4PUcUiUc",
            "ReceiveFrom__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPvPUiPUsUiUc",
            "SendBridgedPacket__Q3_2nn3uds4CafeFQ4_2nn3uds4Cafe18EndpointDescriptorPCvUiUsT4UcT6",
            "SendTo__Q3_2nn3uds4CafeFRCQ4_2nn3uds4Cafe18EndpointDescriptorPCvUiUsUcT5",
            "SetApplicationDataToBeacon__Q3_2nn3uds4CafeFPCvUi"},
           rfail));
  add(with("nn_act", {"Initialize__Q2_2nn3actFv", "Finalize__Q2_2nn3actFv", "GetPrincipalId__Q2_2nn3actFv",
                      "GetPrincipalIdEx__Q2_2nn3actFPUiUc", "HasNfsAccount__Q2_2nn3actFv",
                      "GetAccountId__Q2_2nn3actFPc", "GetTransferableId__Q2_2nn3actFUi",
                      "GetMii__Q2_2nn3actFP12FFLStoreData"},
           0));
  add(with("nn_act", {"GetSlotNo__Q2_2nn3actFv", "GetNumOfAccounts__Q2_2nn3actFv"}, 1));
  add(with("nn_act", {"GetPersistentId__Q2_2nn3actFv"}, 0x80000001u));
  add(with("nn_act", {"GetErrorCode__Q2_2nn3actFRCQ2_2nn6Result"}, 1022500));
  add(with("nn_act", {"GetNfsPasswordEx__Q2_2nn3actFPcUc",
                      "GetHostServerSettings__Q2_2nn3actFP11ACTNnasTypeP10ACTNfsTypePUcUc",
                      "AcquireNexServiceToken__Q2_2nn3actFP26ACTNexAuthenticationResultUi",
                      "AcquireIndependentServiceToken__Q2_2nn3actFPcPCc"},
           rfail));
  add(with("coreinit", {"UCClose", "UCWriteSysConfig", "UCDeleteSysConfig", "MCP_Close"}, 0));
  // Later tests hand these two values back as handles: 1 to the UC calls and 2 to
  // MCP_GetSysProdSettings.
  add(with("coreinit", {"UCOpen"}, 1));
  add(with("coreinit", {"MCP_Open"}, 2));

  // 130 offline names less the three checked below, 16 of the 17 nn_act names, 6 UC/MCP names.
  EXPECT_EQ(all.size(), 127u + 16u + 6u);
  for (const Answer& a : all) {
    // Each import gets the same four arguments in r3 to r6. The first two are valid scratch
    // addresses, so a function that writes through either of them stays inside committed memory.
    ppc::Context c = call(a.name.c_str(), {kOut, kOut + 4, 0, 0});
    EXPECT_EQ(c.gpr[3], a.r3) << a.name;
  }
  // These answers depend on the arguments or are guest pointers, so a fixed r3 does not fit them.
  // Here they only have to resolve; the tests below check their behaviour.
  for (const char* n : {"nn_act.IsSlotOccupied__Q2_2nn3actFUc", "nsysnet.inet_ntoa", "nlibcurl.curl_easy_strerror",
                        "dmae.DMAECopyMem", "coreinit.UCReadSysConfig", "coreinit.MCP_GetSysProdSettings"}) {
    EXPECT_NE(ppc::resolve_import(n), nullptr) << n;
  }
}

TEST(OfflineServices, NothingForFriendsOrTheFileLockPointer) {
  // The registration has to run first, or every name would resolve to null and the checks would
  // prove nothing.
  os_env();
  EXPECT_EQ(ppc::resolve_import("nn_fp.IsInitialized__Q2_2nn2fpFv"), nullptr);
  EXPECT_EQ(ppc::resolve_import("coreinit.__ghs_flock_ptr"), nullptr);
}

TEST(OfflineServices, OutputsAndStrings) {
  std::uint8_t* b = gbase();
  // All ones beforehand, so the error code read back must come from the call.
  store32(b, kOut, 0xFFFFFFFFu);
  call("nn_ac.GetLastErrorCode__Q2_2nn2acFPUi", {kOut});
  EXPECT_EQ(load32(b, kOut), 1159908u);
  // A null output pointer is accepted and the call still reports success.
  EXPECT_EQ(call("nn_ac.GetLastErrorCode__Q2_2nn2acFPUi", {0}).gpr[3], 0u);
  b[kOut] = 1;
  call("nn_ac.IsApplicationConnected__Q2_2nn2acFPb", {kOut});
  EXPECT_EQ(b[kOut], 0);
  b[kOut + 4] = 1;
  // The output pointer is the second argument here; the first is a configuration number, and 7 is
  // answered like any missing one.
  call("nn_ac.IsConfigExisting__Q2_2nn2acFQ3_2nn2ac11ConfigIdNumPb", {7, kOut + 4});
  EXPECT_EQ(b[kOut + 4], 0);

  std::uint32_t ip1 = call("nsysnet.inet_ntoa", {0x7F000001}).gpr[3];
  std::uint32_t ip2 = call("nsysnet.inet_ntoa", {0x0A000001}).gpr[3];
  // Two different addresses yield the same guest pointer, so the text is one shared string that
  // does not depend on the argument.
  EXPECT_EQ(ip1, ip2);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + ip1), "0.0.0.0");
  std::uint32_t msg = call("nlibcurl.curl_easy_strerror", {7}).gpr[3];
  EXPECT_STREQ(reinterpret_cast<const char*>(b + msg), "network unavailable (offline)");
  EXPECT_EQ(call("nsysnet.htons", {0x1234}).gpr[3], 0x1234u);
}

TEST(OfflineServices, DmaCopy) {
  std::uint8_t* b = gbase();
  const std::uint32_t src = kOut + 0x100, dst = kOut + 0x200;
  const std::uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
  // Mode 1 swaps the bytes within each 16-bit half, mode 2 reverses the whole 32-bit word and mode
  // 0 copies unchanged. For 11 22 33 44 that gives 22 11 44 33, then 44 33 22 11, then the input
  // itself.
  struct Case {
    std::uint32_t mode;
    std::uint8_t want[4];
  } cases[] = {{1, {0x22, 0x11, 0x44, 0x33}}, {2, {0x44, 0x33, 0x22, 0x11}}, {0, {0x11, 0x22, 0x33, 0x44}}};
  // A copy of zero words still returns a stamp, which serves as the baseline for the loop. The
  // stamp is a 64-bit result with its high half in r3 and its low half in r4, so r3 stays 0 for
  // small stamps.
  std::uint32_t last = call("dmae.DMAECopyMem", {dst, src, 0, 0}).gpr[4];
  for (const Case& k : cases) {
    std::memcpy(b + src, word, 4);
    std::memset(b + dst, 0, 4);
    ppc::Context c = call("dmae.DMAECopyMem", {dst, src, 1, k.mode});
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(c.gpr[4], last + 1) << "a new stamp for every copy";
    last = c.gpr[4];
    EXPECT_EQ(std::memcmp(b + dst, k.want, 4), 0) << "mode " << k.mode;
  }
  // Overlapping ranges move as through a temporary buffer.
  std::memcpy(b + src, "abcdefgh", 8);
  // The count is in 32-bit words, so a count of 1 moves bytes 0 to 3 onto bytes 4 to 7: abcd
  // replaces efgh and the first word stays as it was.
  call("dmae.DMAECopyMem", {src + 4, src, 1, 0});
  EXPECT_EQ(std::memcmp(b + src, "abcdabcd", 8), 0);
  // A count whose byte length passes the address space copies nothing.
  std::memcpy(b + dst, "zzzz", 4);
  // 0x40000001 words are 0x100000004 bytes. Cut to 32 bits that would be 4, and abcd would replace
  // zzzz, so the length has to be checked before it is narrowed.
  call("dmae.DMAECopyMem", {dst, src, 0x40000001u, 0});
  EXPECT_EQ(std::memcmp(b + dst, "zzzz", 4), 0);
  EXPECT_EQ(call("dmae.DMAEWaitDone", {last}).gpr[3], 1u);
}

TEST(Accounts, TheOneLocalAccount) {
  std::uint8_t* b = gbase();
  // Only slot 1 is occupied, matching the slot number and the account count of 1 in the table
  // above. Zero, the next slot and an all-ones value must all come back empty.
  for (std::uint32_t slot : {0u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(call("nn_act.IsSlotOccupied__Q2_2nn3actFUc", {slot}).gpr[3], 0u) << slot;
  }
  EXPECT_EQ(call("nn_act.IsSlotOccupied__Q2_2nn3actFUc", {1}).gpr[3], 1u);
  // The id is a 64-bit result in r3 and r4 and is the same whatever argument is passed.
  for (std::uint32_t any : {0u, 1u, 0xFFFFFFFFu}) {
    ppc::Context c = call("nn_act.GetTransferableId__Q2_2nn3actFUi", {any});
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(c.gpr[4], 0x5A4F5256u);
  }
  // The fill is 4 bytes longer than the 96-byte record, so byte 96 shows whether the call writes
  // too far.
  std::memset(b + kOut, 0xAB, 100);
  EXPECT_EQ(call("nn_act.GetMii__Q2_2nn3actFP12FFLStoreData", {kOut}).gpr[3], 0u);
  for (int i = 0; i < 96; ++i) ASSERT_EQ(b[kOut + i], 0) << i;
  EXPECT_EQ(b[kOut + 96], 0xAB);
  EXPECT_EQ(call("nn_act.GetMii__Q2_2nn3actFP12FFLStoreData", {0}).gpr[3], 0u);
  // The account id is an empty string, so the first byte must turn from x into the terminating
  // NUL.
  b[kOut] = 'x';
  call("nn_act.GetAccountId__Q2_2nn3actFPc", {kOut});
  EXPECT_EQ(b[kOut], 0);
  store32(b, kOut, 0x12345678);
  call("nn_act.GetPrincipalIdEx__Q2_2nn3actFPUiUc", {kOut, 1});
  EXPECT_EQ(load32(b, kOut), 0u);
  std::memset(b + kOut, 0xCD, 8);
  call("nn_act.GetNfsPasswordEx__Q2_2nn3actFPcUc", {kOut, 1});
  EXPECT_EQ(b[kOut], 0xCD) << "credential requests write nothing";
}

// One UC record: name, size, buffer.
void put_record(std::uint32_t at, const char* name, std::uint32_t size, std::uint32_t buffer) {
  std::uint8_t* b = gbase();
  // A record takes 84 bytes: the name at 0, the error word at 72, the size at 76 and the buffer
  // address at 80. The name with its NUL must fit below offset 72, or the stores that follow
  // overwrite its end. The error word starts as all ones so that a later 0 proves the call set it.
  std::memset(b + at, 0, 84);
  std::strcpy(reinterpret_cast<char*>(b + at), name);
  store32(b, at + 72, 0xFFFFFFFFu);
  store32(b, at + 76, size);
  store32(b, at + 80, buffer);
}

TEST(SystemConfig, ReadSysConfigSizes) {
  std::uint8_t* b = gbase();
  const std::uint32_t recs = kOut + 0x400, data = kOut + 0x800;
  // Values are big-endian integers fitted to the size asked for. Language 1 becomes 00 00 00 01,
  // 00 01 or 01 for sizes 4, 2 and 1, while size 3 is no integer width and reads as zeros. A size
  // of 8 holds the value in the first four bytes and zeros after it, and an unknown name reads as
  // 0.
  struct Case {
    const char* name;
    std::uint32_t size;
    std::vector<std::uint8_t> want;
  } cases[] = {{"cafe.language", 4, {0, 0, 0, 1}},
               {"cafe.language", 1, {1}},
               {"cafe.language", 2, {0, 1}},
               {"cafe.language", 3, {0, 0, 0}},
               {"cafe.cntry_reg", 8, {0, 0, 0, 0x31, 0, 0, 0, 0}},
               {"cafe.unknown", 4, {0, 0, 0, 0}},
               {"cafe.initial_launch", 4, {0, 0, 0, 2}}};
  for (const Case& k : cases) {
    // The 16 marker bytes exceed the largest size, 8, so there is always a marker right behind the
    // buffer to check.
    std::memset(b + data, 0xEE, 16);
    put_record(recs, k.name, k.size, data);
    EXPECT_EQ(call("coreinit.UCReadSysConfig", {1, 1, recs}).gpr[3], 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(b + data, b + data + k.size), k.want) << k.name << " size " << k.size;
    EXPECT_EQ(b[data + k.size], 0xEE) << "nothing past the buffer";
    EXPECT_EQ(load32(b, recs + 72), 0u);
  }
  // Size 0 or no buffer: only the error field; count 0 touches nothing.
  put_record(recs, "cafe.language", 0, data);
  // Records lie back to back, so the second one starts 84 bytes after the first.
  put_record(recs + 84, "cafe.language", 4, 0);
  std::memset(b + data, 0xEE, 4);
  call("coreinit.UCReadSysConfig", {1, 2, recs});
  EXPECT_EQ(b[data], 0xEE);
  EXPECT_EQ(load32(b, recs + 72), 0u);
  EXPECT_EQ(load32(b, recs + 84 + 72), 0u);
  // The 5 is neither the preset nor the success value, so finding it again shows that a count of 0
  // leaves the record alone.
  store32(b, recs + 72, 5);
  EXPECT_EQ(call("coreinit.UCReadSysConfig", {1, 0, recs}).gpr[3], 0u);
  EXPECT_EQ(load32(b, recs + 72), 5u);
  // Writes are forgotten.
  call("coreinit.UCWriteSysConfig", {1, 1, recs});
  // The record passed to the write had size 0, and a read with that size would not fill the
  // buffer, so it is built again with size 4.
  put_record(recs, "cafe.language", 4, data);
  call("coreinit.UCReadSysConfig", {1, 1, recs});
  EXPECT_EQ(load32(b, data), 1u);
}

TEST(SystemConfig, TraceMarksDefaults) {
  const std::uint32_t recs = kOut + 0x400, data = kOut + 0x800;
  // The import reads the shared runtime, so the switch is set there and cleared again before the
  // comparison to keep later tests quiet.
  os::rt().trace = true;
  put_record(recs, "cafe.nothing", 4, data);
  testing::internal::CaptureStderr();
  call("coreinit.UCReadSysConfig", {1, 1, recs});
  std::string err = testing::internal::GetCapturedStderr();
  os::rt().trace = false;
  // The comparison is exact, so the two leading spaces, the default mark and the newline all
  // belong to the expected trace format.
  EXPECT_EQ(err, "  UCReadSysConfig cafe.nothing (size 4) -> 0 (default)\n");
}

TEST(SystemConfig, ProductSettings) {
  std::uint8_t* b = gbase();
  // The structure covers 70 bytes: the words 2, 0 and 2, then zeros from offset 12 to 69. The
  // longer fill leaves byte 70 as a marker that must survive.
  std::memset(b + kOut, 0xEE, 80);
  EXPECT_EQ(call("coreinit.MCP_GetSysProdSettings", {2, kOut}).gpr[3], 0u);
  EXPECT_EQ(load32(b, kOut), 2u);
  EXPECT_EQ(load32(b, kOut + 4), 0u);
  EXPECT_EQ(load32(b, kOut + 8), 2u);
  for (int i = 12; i < 70; ++i) ASSERT_EQ(b[kOut + i], 0) << i;
  EXPECT_EQ(b[kOut + 70], 0xEE);
}

}  // namespace
