/*
 * Opens the mail service, stops it, and words its store failures. Opening goes from data folder to
 * store, seeded view, sign-in state and finally one worker per stored account, and the first
 * failure ends it with a sentence. Releasing the service only signals the workers; nothing here
 * joins their threads. The clock helpers take the clock as an argument, so tests can fix the time.
 */
#include "service/service.h"

#include <string>
#include <utility>

#include "service/people.h"
#include "service/worker.h"
#include "util/app_folder.h"
#include "util/sentence.h"

namespace pelgo {

namespace {

View first_run_view() {
  return View{.id = "v-newsletters", .name = "Newsletters", .icon = "newsletter", .color = std::nullopt,
              .query = "is:list"};
}

Status seed_views(Store& store) {
  auto seeded = store_has_setting(store, views_seeded_key);
  if (!seeded) return fail(local_copy_error(seeded.error()));
  if (*seeded) return {};
  // The view is saved before the mark is set. If either write fails the mark stays unset and the
  // next start tries again; the other order could leave the mark without the view. Testing the
  // mark and not the view keeps a deleted view deleted.
  if (auto saved = store_save_view(store, first_run_view()); !saved) return fail(local_change_error(saved.error()));
  if (auto set = store_set_setting(store, views_seeded_key, Json(true)); !set)
    return fail(local_change_error(set.error()));
  return {};
}

}  // namespace

Clock system_clock_now() {
  return [] { return std::chrono::system_clock::now(); };
}

// Times before 1970 give 0, and a part of a millisecond is dropped: 1999 microseconds give 1.
std::int64_t epoch_ms(const Clock& clock) {
  const auto since = clock().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string local_copy_error(std::string_view store_error) {
  return "The local copy of your mail could not be read: " + std::string(store_error);
}

std::string local_change_error(std::string_view store_error) {
  const std::string said = as_sentence(store_error);
  // The store's words already end as a sentence, so a full stop is added only when there are none.
  return "A change to the local copy of your mail could not be saved" + (said.empty() ? "." : ": " + said);
}

std::string new_account_id(const Clock& clock) {
  const auto since = clock().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since.count() > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    // The product is taken in 128 bits, so a clock whose range exceeds 64-bit nanoseconds cannot
    // overflow it.
    nanos = static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
            static_cast<unsigned __int128>(rest.count());
  }
  std::string digits;
  // Digits come out lowest first and are put in front: 36 gives "0", then "1", so "10". Zero skips
  // the loop and leaves "a" alone.
  while (nanos != 0) {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[static_cast<int>(nanos % 36)]);
    nanos /= 36;
  }
  return "a" + digits;
}

Service::Service(std::shared_ptr<Guarded<Store>> store_, std::shared_ptr<CredentialState> credentials_,
                 ChangeNotifier notify_, std::shared_ptr<const ServiceOptions> options_)
    : store(std::move(store_)),
      credentials(std::move(credentials_)),
      notify(std::move(notify_)),
      options(std::move(options_)),
      people_cache(make_people_cache()) {}

// An exception leaving a destructor would end the program, so the poisoned lock is caught here.
Service::~Service() {
  try {
    stop_all_workers(*this);
  } catch (const PoisonedLock&) {
    // A poisoned table can still be dropped; its senders close the channels,
    // which ends every worker once it is idle.
  }
}

void stop_all_workers(Service& service) {
  auto workers = service.workers.lock();
  for (auto& [id, worker] : *workers) {
    // The flag reaches the watcher, the command the worker, which meets it only after what was
    // queued earlier. A failed send is ignored: that worker has already ended.
    worker.stop->store(true);
    (void)worker.sender.send(Stop{});
  }
}

Result<std::shared_ptr<Service>> service_open(const std::filesystem::path& data_folder, ChangeNotifier notify,
                                              ServiceOptions options) {
  if (auto made = create_private_folder(data_folder); !made)
    return fail("Could not create " + data_folder.string() + ": " + made.error());

  auto opened = store_open(data_folder / store_file_name, options.store_busy);
  if (!opened) return fail(local_copy_error(opened.error()));
  if (auto seeded = seed_views(*opened); !seeded) return fail(seeded.error());
  auto store = std::make_shared<Guarded<Store>>(LockName{"the store lock"}, std::move(*opened));

  SecretStore secrets = options.secrets ? *options.secrets : secret_store_new(data_folder);
  auto credentials = std::make_shared<CredentialState>(std::move(secrets), options.clock, options.imap);

  // Moving the options comes last, after the busy time, secrets, clock and IMAP settings have been
  // read from them.
  auto shared_options = std::make_shared<const ServiceOptions>(std::move(options));
  auto service = std::make_shared<Service>(std::move(store), std::move(credentials), std::move(notify),
                                           std::move(shared_options));

  Result<std::vector<StoredAccount>> accounts;
  {
    // The store lock is let go before any worker starts, as the lock order does not allow the
    // worker table to be taken under it.
    auto db = service->store->lock();
    accounts = store_accounts(*db);
  }
  if (!accounts) return fail(local_copy_error(accounts.error()));
  for (const StoredAccount& account : *accounts) {
    // A failure here drops the only reference to the service, whose destructor then stops the
    // workers started so far.
    if (auto started = start_worker(*service, account.id, account.config); !started) return fail(started.error());
  }
  return service;
}

}  // namespace pelgo
