/*
 * Gives each mail account a thread that carries out commands from a channel, one at a time, over a
 * connection kept between them: an IMAP session or a bridge. start_worker builds the thread's
 * state, starts the watcher on the same channel and registers both; stop_worker takes them out and
 * signals them without waiting. The loop in account_worker_main syncs at the start, then on demand
 * or when a period passes without a command. run_worker_command connects where needed and hands
 * the command to a sync pass, on_session or on_bridge. A failure drops the connection and is
 * recorded in account_errors until a command succeeds.
 */
#include "service/worker.h"

#include <type_traits>
#include <utility>

#include "bridge/bridge.h"
#include "remote/message_ops.h"
#include "service/sync.h"
#include "service/watcher.h"

namespace pelgo {

namespace {

struct WorkerState {
  WorkerContext context;
  Receiver<WorkerCommand> receiver;
  // The longest wait for a command before the worker syncs unasked. It starts afresh after every
  // command.
  std::chrono::milliseconds period{};
  std::shared_ptr<AccountErrors> account_errors;
  ServiceThread previous;  // a stopped worker of the same account
};

// Commands that must not be carried out twice: checked before, never retried.
bool must_not_repeat(const WorkerCommand& command) {
  // Each of these leaves a new message or draft behind, so a second try after a lost reply could
  // leave two.
  return std::holds_alternative<Append>(command) || std::holds_alternative<SaveDraftThroughBridge>(command) ||
         std::holds_alternative<SendThroughBridge>(command);
}

Status as_status(const RemoteStatus& done) {
  if (done) return {};
  return fail(done.error().sentence);
}

// Success without a result becomes an empty string; FetchMessage is the command whose outcome
// carries text.
WorkerOutcome as_outcome(const Status& done) {
  if (done) return std::string();
  return fail(done.error());
}

// Runs a command on an open IMAP session. Commands meant for the bridge are answered with a
// sentence for the user and never reach the server.
WorkerOutcome on_session(ImapSession& session, WorkerCommand& command) {
  return std::visit(
      [&](auto& c) -> WorkerOutcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FetchMessage>) {
          return fetch_full_message(session, c.path, c.uid);
        } else if constexpr (std::is_same_v<C, StoreFlags>) {
          return as_outcome(as_status(push_remote_flags(session, c.path, c.uids, c.change, c.current.labels)));
        } else if constexpr (std::is_same_v<C, Append>) {
          return as_outcome(append_message(session, c.path, c.message, true, c.draft));
        } else if constexpr (std::is_same_v<C, Delete>) {
          return as_outcome(delete_remote_messages(session, c.path, c.uids));
        } else if constexpr (std::is_same_v<C, SaveDraftThroughBridge>) {
          return fail(std::string(drafts_by_imap_sentence));
        } else if constexpr (std::is_same_v<C, CreateFolder>) {
          return as_outcome(as_status(create_remote_folder(session, c.path)));
        } else if constexpr (std::is_same_v<C, SendThroughBridge>) {
          return fail(std::string(sends_by_smtp_sentence));
        } else {
          // Sync, SyncFolder and PushPending run the pass, before this; a
          // Barrier is answered once reached; Stop never reaches here.
          return std::string();
        }
      },
      command);
}

WorkerOutcome on_bridge(BridgeConnection& bridge, WorkerCommand& command) {
  return std::visit(
      [&](auto& c) -> WorkerOutcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FetchMessage>) {
          return bridge_raw(bridge, c.path, c.uid);
        } else if constexpr (std::is_same_v<C, StoreFlags>) {
          return as_outcome(as_status(bridge_update(bridge, c.path, c.uids, c.change)));
        } else if constexpr (std::is_same_v<C, Append>) {
          return std::string();
        } else if constexpr (std::is_same_v<C, Delete>) {
          return as_outcome(bridge_remove(bridge, c.uids));
        } else if constexpr (std::is_same_v<C, SaveDraftThroughBridge>) {
          return as_outcome(bridge_save_draft(bridge, c.identity, c.draft, c.files));
        } else if constexpr (std::is_same_v<C, CreateFolder>) {
          return fail(std::string(bridge_folders_sentence));
        } else if constexpr (std::is_same_v<C, SendThroughBridge>) {
          return as_outcome(bridge_send(bridge, c.identity, c.draft, c.files, c.answered_uid));
        } else {
          // Sync, SyncFolder and PushPending run the pass, before this; a
          // Barrier is answered once reached; Stop never reaches here.
          return std::string();
        }
      },
      command);
}

// Copies the entry out under the lock, so the loop can compare the state before and after a
// command without holding it. No entry means no error.
std::optional<std::string> recorded_error(AccountErrors& errors, const std::string& account) {
  auto held = errors.lock();
  auto found = held->find(account);
  if (found == held->end()) return std::nullopt;
  return found->second;
}

void account_worker_main(WorkerState& state) {
  WorkerContext& context = state.context;
  // The account's stopped worker must be finished before this one touches anything, or two threads
  // could work on the same account at once.
  state.previous.wait();
  state.previous = ServiceThread();
  // Goes ahead of whatever is already queued, so even the first command finds a synced account.
  std::optional<WorkerCommand> next = Sync{};
  for (;;) {
    WorkerCommand command;
    if (next) {
      command = std::move(*next);
      next.reset();
    } else {
      // A timeout turns into a Sync; a closed channel means that no sender is left, and the worker
      // ends.
      auto got = state.receiver.receive_for(state.period);
      if (!got && got.error() == ReceiveFailure::closed) break;
      command = got ? std::move(*got) : WorkerCommand(Sync{});
    }
    if (std::holds_alternative<Stop>(command)) break;

    const bool once = must_not_repeat(command);
    if (once) {
      // A session may have died unnoticed while idle. The NOOP finds that out first, so the
      // command starts on a new connection instead of failing halfway with no second try allowed.
      if (auto* session = std::get_if<ImapSession>(&context.connection)) {
        if (!session->client.command("NOOP")) context.connection = std::monostate{};
      }
    }
    // Read before the command runs, because running it may open a connection. Only a failure on a
    // connection from an earlier command is tried again: a StoreFlags on a stale session fails,
    // the session is dropped and the second run connects anew. The first run must therefore leave
    // the command intact.
    const bool kept = !std::holds_alternative<std::monostate>(context.connection);
    WorkerOutcome outcome = run_worker_command(context, command);
    if (!outcome && kept && !once) {
      context.connection = std::monostate{};
      outcome = run_worker_command(context, command);
    }

    const auto before = recorded_error(*state.account_errors, context.account);
    if (!outcome) {
      (*state.account_errors->lock())[context.account] = outcome.error();
      context.connection = std::monostate{};
    } else {
      state.account_errors->lock()->erase(context.account);
    }
    // Only a difference is announced: going from no error to one notifies, the same error again
    // does not, and the first success after it does.
    if (recorded_error(*state.account_errors, context.account) != before) context.notify(Json{{"accounts", true}});

    // A change the bridge noted meanwhile is synced next, ahead of the queue. After a Sync none is
    // added, so passes cannot set each other off without end.
    if (auto* bridge = std::get_if<BridgeConnection>(&context.connection)) {
      if (bridge->take_change() && !std::holds_alternative<Sync>(command)) next = Sync{};
    }
    // Answered last, so a caller that has its answer already finds the recorded error up to date.
    answer_command(std::move(command), std::move(outcome));
  }
  if (auto* session = std::get_if<ImapSession>(&context.connection)) imap_logout(std::move(*session));
  context.connection = std::monostate{};
}

}  // namespace

// Needs no open connection: it makes an IMAP one and leaves it in the context for later commands.
// A Thunderbird account without its bridge fails at once, since no bridge is opened here.
WorkerOutcome run_worker_command(WorkerContext& context, WorkerCommand& command) {
  if (std::holds_alternative<std::monostate>(context.connection)) {
    if (is_thunderbird_account(context.config)) return fail(std::string(bridge_not_available_sentence));
    auto session = connect_account(*context.credentials, context.account, context.config);
    if (!session) return fail(session.error());
    context.connection = std::move(*session);
  }
  if (std::holds_alternative<Sync>(command))
    return as_outcome(sync_account(context.connection, context.account, *context.store, context.notify, std::nullopt));
  if (auto* sync = std::get_if<SyncFolder>(&command))
    return as_outcome(sync_account(context.connection, context.account, *context.store, context.notify, sync->path));
  if (std::holds_alternative<PushPending>(command))
    return as_outcome(push_pending_command(context.connection, context.account, *context.store, context.notify));
  if (auto* session = std::get_if<ImapSession>(&context.connection)) return on_session(*session, command);
  // An empty connection was ruled out above and a session just before, so the bridge is what
  // remains.
  return on_bridge(std::get<BridgeConnection>(context.connection), command);
}

// An account that already has a worker must go through stop_worker first: the entry in the table
// is replaced, not stopped. If the thread cannot be started, neither a watcher nor an entry is
// made.
Status start_worker(Service& service, const std::string& account, const AccountConfig& config) {
  auto [sender, receiver] = make_channel<WorkerCommand>();
  auto state = std::make_unique<WorkerState>(WorkerState{
      .context = {.account = account,
                  .config = config,
                  .credentials = service.credentials,
                  .store = service.store,
                  .notify = service.notify,
                  .connection = {}},
      .receiver = std::move(receiver),
      .period = is_thunderbird_account(config) ? service.options->bridge_period : service.options->imap_period,
      .account_errors = service.account_errors,
      .previous = {}});
  {
    // Handed over before the thread starts, because waiting for the predecessor is the first thing
    // it does.
    auto stopped = service.stopped_workers.lock();
    if (auto found = stopped->find(account); found != stopped->end()) {
      state->previous = std::move(found->second);
      stopped->erase(found);
    }
  }
  auto thread = start_service_thread("mail-" + account, [state = std::move(state)] { account_worker_main(*state); });
  if (!thread) return fail("a thread for the account: " + thread.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Must come before the sender is moved into the table. The watcher and the table entry share the
  // stop flag.
  start_watcher(service, account, config, sender, stop);
  service.workers.lock()->insert_or_assign(
      account, AccountWorker{.sender = std::move(sender), .thread = *thread, .stop = std::move(stop)});
  return {};
}

// Does nothing for an unknown account. Commands queued ahead of the Stop are still carried out, so
// the worker may run on after this returns.
void stop_worker(Service& service, const std::string& account) {
  auto workers = service.workers.lock();
  auto found = workers->find(account);
  if (found == workers->end()) return;
  AccountWorker worker = std::move(found->second);
  workers->erase(found);
  worker.stop->store(true);
  (void)worker.sender.send(Stop{});
  // Keeps the thread's handle for the account's next worker to wait on. Handles of threads that
  // have ended are cleared out first, so the table does not grow.
  auto stopped = service.stopped_workers.lock();
  std::erase_if(*stopped, [](const auto& entry) { return entry.second.ended(); });
  (*stopped)[account] = worker.thread;
}

}  // namespace pelgo
