/*
 * Checks the identity calls and the session, device and semaphore entry points against a fake
 * driver. The session tests share a fixture: init() makes the session, device() or open() finds a
 * record by its address, and the call under test is judged by its return code and by g_last_error.
 * That text is shared and later failures overwrite it, so it is read straight after the call it
 * belongs to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CdaFixture.h"
#include "TestEnv.h"
#include "cda/pcie_drv_lin.h"

namespace zqtest::cda {
namespace {

TEST(ModuleIdentity, NameAndCapabilities) {
  uint32_t caps = 0;
  EXPECT_EQ(hw_get_module_capabilities(&caps), 0);
  EXPECT_EQ(caps, 0x331Cu);
  EXPECT_EQ(hw_get_module_capabilities(nullptr), -1);

  char buf[24];
  // The fill byte shows what the call leaves alone. The name has 14 characters, so with a length
  // of 20 bytes 14 to 19 become zero and byte 20 stays 'z'.
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(hw_get_module_name(buf, 20), 0);
  EXPECT_STREQ(buf, "pcie_drv_linux");
  EXPECT_EQ(std::string(buf + 14, 6), std::string(6, '\0')) << "zero-padded up to len";
  EXPECT_EQ(buf[20], 'z');
  memset(buf, 'z', sizeof(buf));
  // A length of 5 copies exactly "pcie_" and byte 5 keeps its fill, so a caller with a short
  // buffer has to terminate the text itself.
  EXPECT_EQ(hw_get_module_name(buf, 5), 0);
  EXPECT_EQ(std::string(buf, 6), "pcie_z") << "no terminator when it does not fit";
  EXPECT_EQ(hw_get_module_name(nullptr, 5), -1);
  EXPECT_EQ(hw_get_module_name(buf, 0), -1);
}

TEST(ModuleIdentity, ModulePathBounds) {
  EXPECT_EQ(mod_set_mod_path("/dev"), 0);
  EXPECT_STREQ(_module_path, "/dev");
  // 4094 characters are accepted and 4095 refused. The refused calls below must leave the stored
  // path as it was, which the last check confirms.
  const std::string longest(4094, 'a');
  EXPECT_EQ(mod_set_mod_path(longest.c_str()), 0);
  EXPECT_EQ(std::string(_module_path), longest);
  EXPECT_EQ(mod_set_mod_path(std::string(4095, 'b').c_str()), -1);
  EXPECT_EQ(mod_set_mod_path(""), -1);
  EXPECT_EQ(mod_set_mod_path(nullptr), -1);
  EXPECT_EQ(std::string(_module_path), longest);
}

// Puts two cards in the fake and loads the driver for both addresses. No session is made here, so
// each test calls init() itself.
struct Sessions : CdaSession {
  Sessions() {
    FakeCard card;
    fake.addCard(card);
    card.address = "0000:04:00.0";
    fake.addCard(card);
    fake.loadDriver({"0000:03:00.0", "0000:04:00.0"});
  }
};

TEST_F(Sessions, InitNumbersSessionsAndChecksItsArgument) {
  EXPECT_EQ(hw_init(params, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Invalid session argument");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(static_cast<::session*>(session)->id, 1u);
  void* second = nullptr;
  ASSERT_EQ(hw_init(params, &second), 0);
  EXPECT_EQ(static_cast<::session*>(second)->id, 2u);
  EXPECT_EQ(devices().size(), 2u);
  EXPECT_EQ(hw_release(second), 0);
}

TEST_F(Sessions, SessionChecks) {
  ASSERT_EQ(init(), 0);
  void* list = nullptr;
  EXPECT_EQ(hw_list_devices(nullptr, &list), -1);
  EXPECT_STREQ(g_last_error, "Invalid session pointer");
  ::session copy = *static_cast<::session*>(session);
  // The copy still has a valid id, so the wrong size alone causes the refusal. The size is then
  // put right and the id made unknown, to reach the next check.
  copy.size = 4;
  EXPECT_EQ(hw_list_devices(&copy, &list), -1);
  EXPECT_STREQ(g_last_error, "Invalid session structure");
  copy.size = sizeof(::session);
  copy.id = 77;
  // The copy holds the same device list pointer as the live session, so this release has to stop
  // at the id check; the real session is used again right after.
  EXPECT_EQ(hw_release(&copy), -1);
  EXPECT_STREQ(g_last_error, "Invalid session id");
  EXPECT_EQ(hw_list_devices(session, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Invalid devices pointer");
  EXPECT_EQ(hw_list_devices(session, &list), 0);
  EXPECT_EQ(list, static_cast<::session*>(session)->devices) << "the session's own list";
}

TEST_F(Sessions, OpenAndCloseChecks) {
  ASSERT_EQ(init(), 0);
  pci_dev* d = device("0000:03:00.0");
  ASSERT_NE(d, nullptr);
  void* opened = nullptr;
  EXPECT_EQ(hw_open_device(session, d, nullptr, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Invalid device context pointer");
  EXPECT_EQ(hw_close_device(d), -1);
  EXPECT_STREQ(g_last_error, "Device wasn't opened");

  void* other = nullptr;
  ASSERT_EQ(hw_init(params, &other), 0);
  EXPECT_EQ(hw_open_device(other, d, nullptr, &opened), -1);
  EXPECT_STREQ(g_last_error, "Wrong session");
  EXPECT_EQ(opened, nullptr);

  ASSERT_EQ(hw_open_device(session, d, nullptr, &opened), 0);
  EXPECT_EQ(opened, d);
  EXPECT_EQ(d->opened, 1);
  // The flag is no counter: a second open fails, and one close is enough to let the device be
  // opened again.
  EXPECT_EQ(hw_open_device(session, d, nullptr, &opened), -1);
  EXPECT_STREQ(g_last_error, "Device is already opened");
  EXPECT_EQ(hw_close_device(d), 0);
  EXPECT_EQ(d->opened, 0);
  EXPECT_EQ(hw_open_device(session, d, nullptr, &opened), 0);
  void* out = nullptr;
  EXPECT_EQ(hw_get_device_structure(d, &out), 0);
  EXPECT_EQ(out, d);
  EXPECT_EQ(hw_get_device_structure(d, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Invalid device structure pointer");
  EXPECT_EQ(dump_device(d), 0);
  EXPECT_EQ(hw_release(other), 0);
}

TEST_F(Sessions, EveryDeviceEntryRefusesAForeignRecord) {
  ASSERT_EQ(init(), 0);
  pci_dev bad{};
  // The size is what gives the record away. With opened set, a check for a closed device can't be
  // what refuses it.
  bad.size = 1;
  bad.opened = 1;
  uint32_t v32;
  uint64_t v64, len = 4;
  uint8_t buf[8];
  void* vaddr;
  uint64_t paddr;
  void* opened;
  const std::pair<const char*, int> results[] = {
      {"hw_open_device", hw_open_device(session, &bad, nullptr, &opened)},
      {"hw_close_device", hw_close_device(&bad)},
      {"hw_get_device_structure", hw_get_device_structure(&bad, &opened)},
      {"regread", regread(&bad, 0, buf, &len, nullptr)},
      {"regwrite", regwrite(&bad, 0, buf, 4, nullptr)},
      {"regread32", regread32(&bad, 0, &v32, nullptr)},
      {"regwrite32", regwrite32(&bad, 0, 1, nullptr)},
      {"regread64", regread64(&bad, 0, &v64, nullptr)},
      {"regwrite64", regwrite64(&bad, 0, 1, nullptr)},
      {"memread", memread(&bad, 0, buf, &len, nullptr)},
      {"memwrite", memwrite(&bad, 0, buf, 4, nullptr)},
      {"memalloc", memalloc(&bad, 16, &vaddr, &paddr, nullptr)},
      {"memfree", memfree(&bad, buf)},
      {"memmap", memmap(&bad, buf, 8, buf, &len, nullptr)},
      {"memunmap", memunmap(&bad, buf)},
      {"interrupt_lock", interrupt_lock(&bad, 1, 1, nullptr)},
      {"interrupt_unlock", interrupt_unlock(&bad)},
      {"interrupt_request", interrupt_request(&bad, 0, 10, false, nullptr)},
      {"interrupt_cancel", interrupt_cancel(&bad, 0)},
      {"sem_aquire", sem_aquire(&bad, -1, 0, nullptr)},
      {"sem_release", sem_release(&bad, -1, nullptr)},
  };
  for (const auto& [name, rc] : results) EXPECT_EQ(rc, -1) << name;
  // Braced initialisers run in order, so this text comes from sem_release, the last entry; the
  // others are checked by return code.
  EXPECT_STREQ(g_last_error, "Invalid device pointer");
}

TEST_F(Sessions, SoftwareSemaphores) {
  ASSERT_EQ(init(), 0);
  pci_dev* d = open("0000:03:00.0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(sem_aquire(d, -3, 0, nullptr), 0);
  // Software ids -1 to -16 use slot 16 + id, so -3 lands in slot 13 and -16 in slot 0.
  EXPECT_EQ(d->sem_deadline[13], ~uint64_t{0}) << "no timeout is no deadline";
  EXPECT_EQ(sem_aquire(d, -3, 0, nullptr), 1);
  EXPECT_EQ(sem_aquire(d, -16, 500, nullptr), 0);
  EXPECT_EQ(d->sem_deadline[0], 500u);
  EXPECT_EQ(sem_release(d, -3, nullptr), 0);
  EXPECT_EQ(sem_aquire(d, -3, 0, nullptr), 0);
  EXPECT_EQ(sem_release(d, -1, nullptr), 0) << "releasing a free one is no error";
  EXPECT_TRUE(fake.requests.empty()) << "software semaphores never reach the driver";
  // 0 and 5 lie in neither id range, 0x40000010 is one past the last hardware id, and -17 is one
  // below the lowest software id.
  for (int id : {0, 5, 0x40000010, -17}) {
    EXPECT_EQ(sem_aquire(d, id, 0, nullptr), -1) << id;
    EXPECT_EQ(std::string(cda_last_error()), "Device doesn't support semaphore " + std::to_string(id));
    EXPECT_EQ(sem_release(d, id, nullptr), -1) << id;
  }
  ASSERT_EQ(hw_close_device(d), 0);
  EXPECT_EQ(sem_aquire(d, -3, 0, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Device wasn't opened");
}

TEST_F(Sessions, HardwareSemaphoresGoToTheDriver) {
  ASSERT_EQ(init(), 0);
  pci_dev* d = open("0000:03:00.0");
  ASSERT_NE(d, nullptr);
  // Hardware ids are 0x40000000 plus the index, so this one asks for index 15. Request 9 takes a
  // semaphore and request 10 releases it.
  EXPECT_EQ(sem_aquire(d, 0x4000000F, 1234, nullptr), 0);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].nr, 9u);
  cda_sem_take_req req;
  memcpy(&req, fake.requests[0].arg.data(), sizeof(req));
  EXPECT_EQ(req.index, 15u);
  EXPECT_EQ(req.timeout, 1234u);
  EXPECT_EQ(sem_aquire(d, 0x4000000F, 0, nullptr), 1);
  EXPECT_STREQ(g_last_error, "Semaphore is busy");
  EXPECT_EQ(sem_release(d, 0x4000000F, nullptr), 0);
  EXPECT_EQ(fake.requests.back().nr, 10u);
  EXPECT_FALSE(fake.semHeld[15]);
  EXPECT_EQ(sem_aquire(d, 0x40000000, 0, nullptr), 0);
  // failNext makes the next request with that number fail with the given errno. A failed release
  // reports the bare system text, while a failed take puts its own words in front.
  fake.failNext[10] = EIO;
  EXPECT_EQ(sem_release(d, 0x40000000, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Input/output error");
  fake.failNext[9] = EINVAL;
  EXPECT_EQ(sem_aquire(d, 0x40000001, 0, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Cannot aquire semaphore: Invalid argument");
  EXPECT_EQ(aquire_semaphore(d, 0x40000010, 0, nullptr), -80);
  EXPECT_STREQ(g_last_error, "Invalid semaphore id: 1073741840");
}

bool mapped(const std::string& file) {
  return readFile("/proc/self/maps").find(file) != std::string::npos;
}

TEST_F(Sessions, ReleaseClosesOpenedDevices) {
  ASSERT_EQ(init(), 0);
  ASSERT_NE(open("0000:03:00.0"), nullptr);
  ASSERT_NE(open("0000:04:00.0"), nullptr);
  const std::string bar = fake.deviceDir("0000:04:00.0") + "/resource0";
  EXPECT_TRUE(mapped(bar));
  EXPECT_EQ(hw_release(session), 0);
  // The session is gone, so the fixture must not keep its pointer.
  session = nullptr;
  EXPECT_FALSE(mapped(bar));
}

}  // namespace
}  // namespace zqtest::cda
