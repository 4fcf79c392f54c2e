#include "pipeline/sudo/password_store.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/secret.h"

namespace kestrimor {
namespace {

// One process-wide text; readers always get a whole copy under the lock.
class PasswordStore {
 public:
  std::string Get() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Replace(const std::string& text) {
    // A core dump would hold the password and every copy the program made of it.
    if (!text.empty()) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::string fresh = text;  // allocated before the lock, so the old text is wiped at once
    std::lock_guard lock(mutex_);
    WipeString(text_);
    text_.swap(fresh);
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

PasswordStore& Store() {
  static PasswordStore* store = [] {
    auto* created = new PasswordStore();  // lives to the end of the process, wiped at exit
    std::atexit([] { Store().Replace(""); });
    return created;
  }();
  return *store;
}

std::atomic<SudoAuth> authMode{SudoAuth::kStoredPassword};

}  // namespace

void setSudoAuth(SudoAuth auth) { authMode.store(auth); }
SudoAuth sudoAuth() { return authMode.load(); }

bool canElevate() { return sudoAuth() == SudoAuth::kSudoAsks || hasStoredSudoPassword(); }

std::string storedSudoPassword() { return Store().Get(); }

bool hasStoredSudoPassword() {
  std::string copy = Store().Get();
  bool has = !copy.empty();
  WipeString(copy);
  return has;
}

void storeSudoPassword(const std::string& password) { Store().Replace(password); }

}  // namespace kestrimor
