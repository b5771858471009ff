// One process of the claiming tests: joins the test's tree of stand-in cards,
// names its device mutexes with the test's prefix, and runs the commands it
// reads, one per line, answering each with one line:
//   list <timeout>     "<type>:<device index>:<mutex index> ..." for the four
//                      types in scan order ("" when nothing is listed)
//   claim <type> <device index> <timeout>
//                      "claimed <mutex index>", "null" or "error <text>"
//   unlock             "unlocked <n>": ends the claims it holds
//   drop               "dropped": lets go of the pairs, not of the claims
//   stress <milliseconds> <timeout>
//                      "stress <claims> <clashes>": claims its listed cards
//                      (but the 1.1 card) in turn, marking each in the page
//                      of holders while it holds it (a clash: another
//                      process had it marked)
// At the end of its input it ends, holding what it holds.
//   claim_worker <tree root> <mutex prefix> <page of holders>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ClaimCards.h"
#include "FakePcie.h"
#include "kalvex/DeviceMutexNames.h"
#include "zq_m4r/DeviceClaim.h"

namespace {

constexpr ZQ::DEVICE_TYPES kScanOrder[] = {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA};

std::vector<zq::shared_tavi_handle> listAll(int timeout) {
  std::vector<zq::shared_tavi_handle> all;
  for (const ZQ::DEVICE_TYPES type : kScanOrder)
    for (const zq::shared_tavi_handle& h : zq::get_available_devices(type, timeout)) all.push_back(h);
  return all;
}

std::string stress(claimtest::HolderPage& page, int milliseconds, int timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::vector<zq::shared_tavi_handle> listed = listAll(timeout);
  std::erase_if(listed, [](const zq::shared_tavi_handle& h) { return h.type == ZQ::TAVI_1P1; });  // never comes up
  int claims = 0, clashes = 0;
  for (size_t r = static_cast<size_t>(getpid()); Clock::now() < end && !listed.empty(); ++r) {
    zq::shared_tavi_handle h = listed[r % listed.size()];
    const zq::device_claim claim = zq::claim_device(h, timeout);
    if (!claim.first) continue;
    ++claims;
    if (!page.take(h.type, h.device_index)) ++clashes;
    // Held a while, so that others try it and list meanwhile.
    const Clock::time_point held = Clock::now() + std::chrono::microseconds(500);
    while (Clock::now() < held) sched_yield();
    page.give(h.type, h.device_index);
    claim.second->unlock();
  }
  return "stress " + std::to_string(claims) + " " + std::to_string(clashes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  alarm(120);  // never outlives a broken test
  // Left in place at exit: the kept device lists close their cards through it.
  new zqtest::cda::FakePcie(argv[1]);
  zq::mutexNamePrefixSet(argv[2]);
  claimtest::HolderPage page(argv[3]);
  std::vector<zq::device_claim> held;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string reply;
    try {
      if (command == "list") {
        int timeout = 0;
        in >> timeout;
        for (const zq::shared_tavi_handle& h : listAll(timeout))
          reply += (reply.empty() ? "" : " ") + std::to_string(h.type) + ":" +
                   std::to_string(h.device_index) + ":" + std::to_string(h.mutex_index);
      } else if (command == "claim") {
        int type = 0, timeout = 0;
        zq::shared_tavi_handle h;
        in >> type >> h.device_index >> timeout;
        h.type = static_cast<ZQ::DEVICE_TYPES>(type);
        zq::device_claim claim = zq::claim_device(h, timeout);
        reply = claim.first ? "claimed " + std::to_string(h.mutex_index) : "null";
        if (claim.first) held.push_back(std::move(claim));
      } else if (command == "unlock") {
        for (const zq::device_claim& claim : held) claim.second->unlock();
        reply = "unlocked " + std::to_string(held.size());
        held.clear();
      } else if (command == "drop") {
        held.clear();
        reply = "dropped";
      } else if (command == "stress") {
        int milliseconds = 0, timeout = 0;
        in >> milliseconds >> timeout;
        reply = stress(page, milliseconds, timeout);
      } else {
        reply = "error unknown command " + command;
      }
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what();
    }
    for (char& c : reply)
      if (c == '\n') c = ' ';
    std::cout << reply << std::endl;
  }
  return 0;
}
