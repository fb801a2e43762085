// Writing in the real window, checked on the harness's servers: a message
// with an attachment reaching another user, drafts kept by Close and
// brought back from the Trash by Undo, the quick reply, a Sent folder made
// on request, and an invitation answered from its card.
//
// The composer's file picker opens a native dialog, and the page takes
// files by no other road; a test hands the picker a File through a
// DataTransfer and fires its change event, which the page reads as it reads
// the dialog's choice.
#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "support/mail_window.h"
#include "support/process.h"

namespace pelgo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// Every byte value twice, CR LF and NUL among them: whatever an encoder
// gets wrong shows.
std::string binary_bytes() {
  std::string out;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

// The same bytes built in the page, as a File ready for the picker.
constexpr const char* page_file = R"(
  const bytes = new Uint8Array(512);
  for (let i = 0; i < 512; i++) bytes[i] = i % 256;
  const file = new File([bytes], args.name, { type: "application/octet-stream" });
  const picked = new DataTransfer();
  picked.items.add(file);
  const picker = document.getElementById("file-picker");
  picker.files = picked.files;
  picker.dispatchEvent(new Event("change", { bubbles: true }));
)";

// A message read back with GMime, apart from the program's own reader.
class Received {
 public:
  explicit Received(const std::string& raw) {
    static const bool ready = (g_mime_init(), true);
    (void)ready;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message_.reset(g_mime_parser_construct_message(parser, nullptr));
    g_object_unref(parser);
    g_object_unref(stream);
  }
  bool parsed() const { return message_ != nullptr; }
  std::string header(const char* name) const {
    const char* v = message_ ? g_mime_object_get_header(GMIME_OBJECT(message_.get()), name) : nullptr;
    return v ? v : "";
  }
  std::string subject() const {
    const char* s = message_ ? g_mime_message_get_subject(message_.get()) : nullptr;
    return s ? s : "";
  }
  // The decoded content of the first leaf part whose type is `type`
  // (empty: any) and, when given, whose file name is `file`.
  std::optional<std::string> part(const std::string& type, const std::string& file = "") const {
    std::optional<std::string> found;
    if (!message_) return found;
    struct Look {
      std::string type, file;
      std::optional<std::string>* found;
    } look{type, file, &found};
    g_mime_message_foreach(
        message_.get(),
        [](GMimeObject*, GMimeObject* part, gpointer data) {
          auto* l = static_cast<Look*>(data);
          if (*l->found || !GMIME_IS_PART(part)) return;
          GMimeContentType* ct = g_mime_object_get_content_type(part);
          const std::string t = std::string(g_mime_content_type_get_media_type(ct)) + "/" +
                                g_mime_content_type_get_media_subtype(ct);
          const char* name = g_mime_part_get_filename(GMIME_PART(part));
          if (!l->type.empty() && t != l->type) return;
          if (!l->file.empty() && (!name || l->file != name)) return;
          GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
          if (!content) return;
          GMimeStream* out = g_mime_stream_mem_new();
          g_mime_data_wrapper_write_to_stream(content, out);
          GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
          *l->found = std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
          g_object_unref(out);
        },
        &look);
    return found;
  }

 private:
  struct Unref {
    void operator()(void* p) const { g_object_unref(p); }
  };
  std::unique_ptr<GMimeMessage, Unref> message_;
};

// A step's outcome for ASSERT_TRUE, with its sentence when it failed.
template <class T>
::testing::AssertionResult done(const std::expected<T, std::string>& step) {
  if (step) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << step.error();
}

// iCalendar folds long lines with CR LF and a blank; readers unfold them.
std::string unfolded(std::string text) {
  for (std::size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  for (std::size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
  return text;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class MailWindowWriting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    me_ = std::make_unique<MailUser>(new_mail_user("writer"));
    window_ = std::make_unique<MailWindow>(PELGOMAIL);
    auto id = window_->add_account(*me_);
    if (!id) {
      setup_error_ = id.error();
      return;
    }
    account_ = *id;
    // Until the folder list has come, the window cannot know the account's
    // Sent folder: a send then keeps no copy, as the service is told.
    auto folders = window_->wait_for("the folders of " + me_->address, R"(
      const entry = PelgoMailTest.state.folders.find((f) => f.account === args.id);
      const roles = entry ? (entry.folders || []).map((f) => f.role) : [];
      return ["sent", "drafts", "trash"].every((r) => roles.includes(r));
    )",
                                     {{"id", account_}});
    if (!folders) {
      setup_error_ = folders.error();
      return;
    }
    // Every toast is kept, since the next one takes its place on screen.
    auto kept = window_->eval(R"(
      const box = document.getElementById("toast");
      window.testToasts = [];
      new MutationObserver(() => {
        const text = box.querySelector("span");
        if (!box.hidden && text) {
          window.testToasts.push(text.textContent);
        }
      }).observe(box, { childList: true, attributes: true });
      return true;
    )");
    if (!kept) {
      setup_error_ = kept.error();
      return;
    }
    if (auto held = window_->hold_toasts(); !held) setup_error_ = held.error();
  }
  static void TearDownTestSuite() {
    window_.reset();
    me_.reset();
  }
  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
    // A case that failed half way may leave a message in the composer;
    // the next one starts without it.
    auto cleared = w().eval(R"(
      window.testToasts.length = 0;
      if (!document.getElementById("composer").hidden) document.getElementById("compose-discard").click();
      return document.getElementById("composer").hidden;
    )");
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_EQ(*cleared, Json(true)) << "the composer stays open";
  }

  static MailWindow& w() { return *window_; }
  static Dovecot& dovecot() { return window_->dovecot(); }

  static Result<Json> eval(const std::string& body, Json args = Json::object()) { return w().eval(body, args); }
  // Waits until the page has toasted `text`.
  static Status toasted(const std::string& text) {
    auto r = w().wait_for("the toast " + text, "return window.testToasts.includes(args.text);", {{"text", text}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Opens a new message from `account` and fills it as a user types.
  static Status write(const std::string& account, const std::string& to, const std::string& subject,
                      const std::string& text, MailWindow& in = w()) {
    auto r = in.eval(R"(
      const $ = (id) => document.getElementById(id);
      if (!$("composer").hidden) return "the composer is open already";
      $("compose").click();
      if ($("composer").hidden) return "the composer did not open";
      const from = $("compose-from");
      from.value = args.account;
      from.dispatchEvent(new Event("change", { bubbles: true }));
      const type = (field, value) => {
        field.focus();
        field.value = value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      };
      type($("compose-to"), args.to);
      type($("compose-subject"), args.subject);
      $("compose-body").focus();
      document.execCommand("insertText", false, args.text);
      return "";
    )",
                  {{"account", account}, {"to", to}, {"subject", subject}, {"text", text}});
    if (!r) return std::unexpected(r.error());
    if (*r != "") return std::unexpected(r->get<std::string>());
    return {};
  }
  // Attaches `name` (binary_bytes()) to the message in the composer and
  // waits for its chip.
  static Status attach(const std::string& name, MailWindow& in = w()) {
    auto r = in.eval(page_file, {{"name", name}});
    if (!r) return std::unexpected(r.error());
    auto chip = in.wait_for("the chip of " + name, R"(
      return [...document.querySelectorAll("#compose-files .file-chip")].some((c) => c.textContent.includes(args.name));
    )",
                             {{"name", name}});
    if (!chip) return std::unexpected(chip.error());
    return {};
  }

  // The message in `mailbox` whose subject is `subject`, as another client
  // reads it, once it is there; none after a minute.
  static std::optional<std::string> arrival(const Dovecot& server, const std::string& user,
                                            const std::string& mailbox, const std::string& subject) {
    std::vector<std::uint32_t> uids;
    if (!wait_on_server(subject + " in " + mailbox, [&] {
          uids = uids_with_subject(server, user, mailbox, subject);
          return !uids.empty();
        }))
      return std::nullopt;
    std::string text;
    server.doveadm({"fetch", "-u", user, "text", "mailbox", mailbox, "uid", std::to_string(uids.back())}, &text);
    // doveadm opens with "text:" on a line of its own.
    const auto start = text.find('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }
  static std::optional<std::string> arrival(const std::string& user, const std::string& mailbox,
                                            const std::string& subject) {
    return arrival(dovecot(), user, mailbox, subject);
  }
  static std::size_t count_with_subject(const std::string& user, const std::string& mailbox,
                                        const std::string& subject) {
    return uids_with_subject(dovecot(), user, mailbox, subject).size();
  }
  // Waits until the page lists the account's folder of `role`.
  static Status folder_listed(MailWindow& in, const std::string& account, const std::string& role) {
    auto r = in.wait_for("the " + role + " folder", R"(
      const entry = PelgoMailTest.state.folders.find((f) => f.account === args.id);
      return Boolean(entry && (entry.folders || []).some((f) => f.role === args.role));
    )",
                         {{"id", account}, {"role", role}});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Shows the inbox, waits for the row of `subject` and opens it.
  static Status open_in_inbox(const std::string& subject) {
    auto row = w().wait_for("the row of " + subject, R"(
      const inbox = document.querySelector("#inbox-tree .nav-primary");
      if (inbox.getAttribute("aria-current") !== "page") inbox.click();
      return [...document.querySelectorAll("#message-list .row .subject")].some((s) => s.textContent === args.subject);
    )",
                            {{"subject", subject}});
    if (!row) return std::unexpected(row.error());
    auto opened = w().open_message(subject);
    if (!opened) return std::unexpected(opened.error());
    return {};
  }
  static inline std::unique_ptr<MailWindow> window_;
  static inline std::unique_ptr<MailUser> me_;
  static inline std::string account_;
  static inline std::string setup_error_;
};

TEST_F(MailWindowWriting, AnAttachmentReachesAnotherUserAndACopyStaysInSent) {
  const MailUser peer = new_mail_user("reader");
  const std::string subject = "Figures for " + peer.address;
  ASSERT_TRUE(done(write(account_, peer.address, subject, "The figures are attached.")));
  ASSERT_TRUE(done(attach("figures.bin")));
  ASSERT_TRUE(done(w().click("#compose-send")));
  ASSERT_TRUE(done(toasted("Sent")));
  EXPECT_EQ(eval("return document.getElementById('composer').hidden;"), Json(true));

  const auto delivered = arrival(peer.address, "INBOX", subject);
  ASSERT_TRUE(delivered) << "nothing arrived for " << peer.address;
  const Received got(*delivered);
  EXPECT_THAT(got.part("text/plain").value_or(""), HasSubstr("The figures are attached."));
  const auto file = got.part("", "figures.bin");
  ASSERT_TRUE(file) << *delivered;
  EXPECT_EQ(*file, binary_bytes());

  const auto copy = arrival(me_->address, "Sent", subject);
  ASSERT_TRUE(copy) << "no copy in Sent";
  EXPECT_EQ(Received(*copy).part("", "figures.bin"), binary_bytes());
  EXPECT_EQ(Received(*copy).header("Message-ID"), got.header("Message-ID"));
}

TEST_F(MailWindowWriting, CloseKeepsADraftAndUndoBringsItBackFromTheTrash) {
  const std::string subject = "Draft for later " + account_;
  ASSERT_TRUE(done(write(account_, "", subject, "Half a thought.")));
  ASSERT_TRUE(done(attach("plan.bin")));
  ASSERT_TRUE(done(w().click("#composer-close")));
  ASSERT_TRUE(done(toasted("Saved to Drafts")));
  const auto saved = arrival(me_->address, "Drafts", subject);
  ASSERT_TRUE(saved) << "Close put nothing in Drafts";
  const std::string message_id = Received(*saved).header("Message-ID");
  ASSERT_FALSE(message_id.empty()) << *saved;
  EXPECT_EQ(Received(*saved).part("", "plan.bin"), binary_bytes());
  EXPECT_THAT(Received(*saved).part("text/plain").value_or(""), HasSubstr("Half a thought."));

  // Taken up again from the Drafts folder, then discarded.
  auto opened = w().wait_for("the draft's row", R"(
    const drafts = [...document.querySelectorAll("#smart-list .nav-row")].find((b) => b.textContent.startsWith("Drafts"));
    if (!drafts) return null;
    if (drafts.getAttribute("aria-current") !== "page") drafts.click();
    const row = [...document.querySelectorAll("#message-list .row")].find((r) => r.querySelector(".subject").textContent === args.subject);
    if (!row) return null;
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    return row.dataset.id;
  )",
                             {{"subject", subject}});
  ASSERT_TRUE(opened) << opened.error();
  auto shown = w().wait_for("the draft in the composer", R"(
    const d = PelgoMailTest.state.draft;
    if (document.getElementById("composer").hidden || !d || d.draftOf !== args.id) return null;
    return { subject: document.getElementById("compose-subject").value, files: d.files.map((f) => f.name) };
  )",
                            {{"id", *opened}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, Json({{"subject", subject}, {"files", {"plan.bin"}}}));

  ASSERT_TRUE(done(w().click("#compose-discard")));
  ASSERT_TRUE(done(toasted("Draft discarded")));
  ASSERT_TRUE(arrival(me_->address, "Trash", subject)) << "Discard left the draft out of the Trash";
  EXPECT_EQ(count_with_subject(me_->address, "Drafts", subject), 0u);

  // The toast's Undo, pressed once the server shows the move.
  ASSERT_TRUE(done(w().click_text("Undo", "#toast")));
  auto back = w().wait_for("the draft back in the composer", R"(
    const d = PelgoMailTest.state.draft;
    if (document.getElementById("composer").hidden || !d || !d.draftOf || d.draftOf === args.id) return null;
    return { subject: document.getElementById("compose-subject").value, files: d.files.map((f) => f.name) };
  )",
                           {{"id", *opened}});
  ASSERT_TRUE(back) << back.error() << " toasts: " << eval("return window.testToasts;")->dump();
  EXPECT_EQ(*back, Json({{"subject", subject}, {"files", {"plan.bin"}}}));
  const auto restored = arrival(me_->address, "Drafts", subject);
  ASSERT_TRUE(restored) << "Undo left the draft out of Drafts";
  EXPECT_EQ(Received(*restored).header("Message-ID"), message_id);
  EXPECT_EQ(Received(*restored).part("", "plan.bin"), binary_bytes());
  EXPECT_TRUE(done(wait_on_server("the Trash without the draft",
                                  [&] { return count_with_subject(me_->address, "Trash", subject) == 0; })));

  // Unchanged since it came back, so Close saves nothing more: a save
  // would hold the composer open until the server answered.
  ASSERT_TRUE(done(w().click("#composer-close")));
  EXPECT_EQ(eval("return document.getElementById('composer').hidden;"), Json(true));
  EXPECT_EQ(count_with_subject(me_->address, "Drafts", subject), 1u);
}

// Closing the window while a message is being written, by the caption's
// close and as the window manager closes it: the program ends only once
// the message is in Drafts on the server, with its text and attachment.
TEST_F(MailWindowWriting, ClosingTheWindowWhileWritingKeepsTheMessageInDrafts) {
  for (const bool by_caption : {true, false}) {
    SCOPED_TRACE(by_caption ? "the caption's close" : "the window manager's close");
    const MailUser user = new_mail_user(by_caption ? "closer" : "wmcloser");
    MailWindow mine(PELGOMAIL);
    auto id = mine.add_account(user);
    ASSERT_TRUE(done(id));
    ASSERT_TRUE(done(folder_listed(mine, *id, "drafts")));
    const std::string subject = by_caption ? "Closed by the caption" : "Closed by the window manager";
    ASSERT_TRUE(done(write(*id, "someone@example.org", subject, "Half a thought, kept.", mine)));
    ASSERT_TRUE(done(attach("notes.bin", mine)));
    if (by_caption) ASSERT_TRUE(mine.click(".pw-caption-close"));
    else ASSERT_TRUE(done(mine.program().close_window()));
    EXPECT_EQ(mine.program().process().wait(), 0) << mine.program().output();
    // Saved before the end, so the server has it at once.
    const auto uids = uids_with_subject(mine.dovecot(), user.address, "Drafts", subject);
    ASSERT_THAT(uids, SizeIs(1));
    std::string raw;
    mine.dovecot().doveadm({"fetch", "-u", user.address, "text", "mailbox", "Drafts", "uid", std::to_string(uids[0])}, &raw);
    const Received saved(raw.substr(raw.find('\n') + 1));
    ASSERT_TRUE(saved.parsed()) << raw;
    EXPECT_THAT(saved.part("text/plain").value_or(""), HasSubstr("Half a thought, kept."));
    EXPECT_EQ(saved.part("", "notes.bin"), binary_bytes());
  }
}

// The window closed right after a send and a star: the process ends at
// once, and nothing is lost. The next start finds the star in the store
// and brings it, and the sent copy, to the server.
TEST_F(MailWindowWriting, ClosingRightAfterAStarAndASendKeepsBoth) {
  const MailUser user = new_mail_user("quick");
  const MailUser peer = new_mail_user("quickpeer");
  MailWindow mine(PELGOMAIL);
  mine.dovecot().deliver(user.address, "INBOX", dated_message("Star me", "Tue, 1 Dec 2026 10:00:00 +0000"));
  auto id = mine.add_account(user);
  ASSERT_TRUE(done(id));
  ASSERT_TRUE(done(folder_listed(mine, *id, "sent")));
  ASSERT_TRUE(done(mine.inbox_subjects(1)));
  ASSERT_TRUE(done(mine.open_message("Star me")));
  const std::string subject = "Sent as the window closed";
  ASSERT_TRUE(done(write(*id, peer.address, subject, "Sent just before the close.", mine)));
  ASSERT_TRUE(done(mine.click("#compose-send")));
  ASSERT_TRUE(done(mine.wait_for("the Sent toast", R"(
    const box = document.getElementById("toast");
    return !box.hidden && box.textContent.includes("Sent");
  )")));
  ASSERT_TRUE(done(mine.click("#message-star")));
  ASSERT_TRUE(done(mine.program().close_window()));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(mine.program().process().wait(), 0) << mine.program().output();
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count();
  RecordProperty("exit_ms", std::to_string(took));

  mine.program().restart();
  auto starred = mine.wait_for("the star in the store", R"(
    const rows = await shell.core.invoke("mail_list", {scope: {role: "inbox", accounts: null}});
    const row = rows.find((r) => r.subject === "Star me");
    return row && row.flagged ? true : null;
  )");
  EXPECT_TRUE(done(starred));
  const auto uids = uids_with_subject(mine.dovecot(), user.address, "INBOX", "Star me");
  ASSERT_THAT(uids, SizeIs(1));
  EXPECT_TRUE(wait_on_server("the star as \\Flagged", [&] {
    return server_flags(mine.dovecot(), user.address, "INBOX", uids[0]).find("\\Flagged") != std::string::npos;
  }));
  EXPECT_TRUE(arrival(mine.dovecot(), peer.address, "INBOX", subject)) << "the message did not arrive";
  EXPECT_TRUE(arrival(mine.dovecot(), user.address, "Sent", subject)) << "no copy in Sent";
}

TEST_F(MailWindowWriting, AQuickReplyCarriesInReplyToAndAnswersTheOriginal) {
  const MailUser peer = new_mail_user("asker");
  const std::string subject = "Question from " + peer.address;
  const std::string original_id = "<question-" + peer.address + ">";
  dovecot().deliver(me_->address, "INBOX",
                    "From: Pat <" + peer.address + ">\r\nTo: " + me_->address + "\r\nSubject: " + subject +
                        "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + original_id +
                        "\r\n\r\nAre you coming?\r\n");
  ASSERT_TRUE(done(open_in_inbox(subject)));
  ASSERT_TRUE(done(eval(R"(
    const box = document.getElementById("quick-reply-text");
    box.focus();
    box.value = "Yes, at noon.";
    box.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("quick-send").click();
    return true;
  )")));
  ASSERT_TRUE(done(toasted("Reply sent to Pat")));

  const auto reply = arrival(peer.address, "INBOX", "Re: " + subject);
  ASSERT_TRUE(reply) << "the reply did not arrive";
  const Received got(*reply);
  EXPECT_EQ(got.header("In-Reply-To"), original_id);
  EXPECT_THAT(got.header("References"), HasSubstr(original_id));
  EXPECT_THAT(got.part("text/plain").value_or(""), HasSubstr("Yes, at noon."));
  const auto asked = uids_with_subject(dovecot(), me_->address, "INBOX", subject);
  ASSERT_THAT(asked, SizeIs(1));
  EXPECT_TRUE(done(wait_on_server("the question \\Answered", [&] {
    return server_flags(dovecot(), me_->address, "INBOX", asked[0]).find("\\Answered") != std::string::npos;
  }))) << server_flags(dovecot(), me_->address, "INBOX", asked[0]);
}

// An account on a server that offers no Sent folder: the first send asks,
// and the answer that keeps copies makes the folder.
TEST_F(MailWindowWriting, KeepingACopyMakesASentFolder) {
  Dovecot own({.special_use = {{"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}}});
  const MailUser user = new_mail_user("nosent");
  // The same name and password on both servers: IMAP here, submission
  // through the shared Postfix, which signs in against the shared Dovecot.
  const std::string name = user.address.substr(0, user.address.find('@'));
  own.add_address_user(name, user.password);
  Json config = harness_account_config(user, user.password);
  config["imap"]["port"] = own.imaps_port();
  auto id = eval("return shell.core.invoke('mail_add_account', {config: args.config});", {{"config", config}});
  ASSERT_TRUE(id && id->is_string()) << (id ? id->dump() : id.error());
  const std::string account = id->get<std::string>();
  ASSERT_TRUE(done(w().wait_for("the folders of " + user.address, R"(
    const entry = PelgoMailTest.state.folders.find((f) => f.account === args.id);
    return entry && (entry.folders || []).some((f) => f.role === "drafts");
  )",
                                {{"id", account}})));

  const MailUser peer = new_mail_user("copyreader");
  const std::string subject = "Kept for " + peer.address;
  ASSERT_TRUE(done(write(account, peer.address, subject, "Keep this one.")));
  auto asked = eval(R"(
    document.getElementById("compose-send").click();
    const menu = document.getElementById("menu");
    return menu && !menu.hidden ? menu.textContent : null;
  )");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_THAT(asked->dump(), HasSubstr("This account has no Sent folder, so a copy of what you send is not kept."));
  ASSERT_TRUE(done(w().click_text("Keep a copy: make a Sent folder", "#menu")));
  ASSERT_TRUE(done(toasted("Sent")));

  ASSERT_TRUE(arrival(peer.address, "INBOX", subject)) << "the message did not arrive";
  const auto copy = arrival(own, user.address, "Sent", subject);
  EXPECT_TRUE(copy) << "no Sent folder with the copy on the server";
  EXPECT_EQ(eval("return PelgoMailTest.state.settings['copySent:' + args.id];", {{"id", account}}), Json("keep"));

  auto removed = eval("return shell.core.invoke('mail_remove_account', {id: args.id}).then(() => true);", {{"id", account}});
  EXPECT_TRUE(removed) << removed.error();
}

TEST_F(MailWindowWriting, AnAcceptedInvitationAnswersTheOrganiser) {
  const MailUser organiser = new_mail_user("organiser");
  const std::string title = "Planning " + organiser.address;
  dovecot().deliver(
      me_->address, "INBOX",
      "From: Olga <" + organiser.address + ">\r\nTo: " + me_->address + "\r\nSubject: Invitation: " + title +
          "\r\nDate: Tue, 1 Dec 2026 09:00:00 +0000\r\nMessage-ID: <invite-" + organiser.address +
          ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
          "--o\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n"
          "--o\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
          "UID:plan-" + organiser.address + "\r\nDTSTAMP:20261201T090000Z\r\nSEQUENCE:0\r\nSUMMARY:" + title +
          "\r\nDTSTART:20270105T120000Z\r\nDTEND:20270105T130000Z\r\nORGANIZER;CN=Olga:mailto:" +
          organiser.address + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + me_->address +
          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--o--\r\n");
  ASSERT_TRUE(done(open_in_inbox("Invitation: " + title)));
  auto card = eval(R"(
    const $ = (id) => document.getElementById(id);
    return { shown: !$("invite-card").hidden, title: $("invite-title").textContent, kind: $("invite-kind").textContent,
             answers: !$("invite-actions").hidden, state: $("invite-state").hidden ? null : $("invite-state").textContent };
  )");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(*card, Json({{"shown", true}, {"title", title}, {"kind", "Invitation"}, {"answers", true}, {"state", nullptr}}));

  ASSERT_TRUE(done(w().click("#invite-actions [data-answer=accept]")));
  ASSERT_TRUE(done(toasted("Sent your answer to Olga.")));
  auto answered = eval(R"(
    const $ = (id) => document.getElementById(id);
    return { state: $("invite-state").hidden ? null : $("invite-state").textContent,
             pressed: document.querySelector("#invite-actions [aria-pressed=true]").dataset.answer };
  )");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, Json({{"state", "You: accepted"}, {"pressed", "accept"}}));

  const auto reply = arrival(organiser.address, "INBOX", "Accepted: " + title);
  ASSERT_TRUE(reply) << "the organiser received no answer";
  const auto calendar = Received(*reply).part("text/calendar");
  ASSERT_TRUE(calendar) << *reply;
  const std::string ics = unfolded(*calendar);
  EXPECT_THAT(ics, HasSubstr("METHOD:REPLY"));
  std::string attendee;
  for (std::size_t at = 0; (at = ics.find("ATTENDEE", at)) != std::string::npos; ++at)
    attendee += ics.substr(at, ics.find('\n', at) - at) + "\n";
  EXPECT_THAT(attendee, HasSubstr("PARTSTAT=ACCEPTED"));
  EXPECT_THAT(lower(attendee), HasSubstr("mailto:" + lower(me_->address)));
  EXPECT_THAT(attendee, Not(HasSubstr("NEEDS-ACTION")));
}

}  // namespace
}  // namespace pelgo::testing
