/*
 * Keeps one process-wide table of drivers by name, guarded by a mutex that registration, lookup
 * and listing all take.
 */
#include "sql/driver.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace sql::driver {

namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets Lookup search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

// Built on first use, so that drivers registering from static initialisers in other translation
// units always find it.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(std::string name, std::shared_ptr<Driver> driver) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Thrown from a static initialiser, either exception here ends the program before main.
  if (!driver) throw std::invalid_argument("sql: Register of a null driver");
  if (r.drivers.contains(name)) throw std::invalid_argument("sql: a driver is already registered as \"" + name + "\"");
  r.drivers.emplace(std::move(name), std::move(driver));
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  // The caller gets shared ownership, so the driver stays valid after the lock is released.
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> Drivers() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, driver] : r.drivers) names.push_back(name);
  return names;
}

}  // namespace sql::driver
