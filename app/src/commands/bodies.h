// commands/bodies.h: the bodies behind the dispatcher's rows. Private to
// the command layer.
//
// A synchronous body runs on the window's thread; a task body in the
// command's task, with no pool job; a job body reads the arguments in the
// task and gives the one job the pool runs.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "commands/args.h"
#include "commands/commands.h"
#include "commands/frame.h"

namespace pelgo {

using SyncBody = JobResult (*)(CommandHost&, CommandWindow&, Args&);
using TaskBody = JobResult (*)(CommandHost&, Args&);
using JobBody = Result<PoolJob> (*)(CommandHost&, Args&);

// The task of one asynchronous call: reads the arguments with `body` and
// answers, through the pool when the body gives a job. Answers exactly
// once, also when the body throws or the runtime drops the task.
void start_command_task(CommandHost& host, std::string_view name, Family family,
                        std::variant<TaskBody, JobBody> body, std::string args, Responder responder);

JobResult cancel_sign_in_command(CommandHost& host, CommandWindow& window, Args& args);

JobResult about_info_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult titlebar_appearance_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult titlebar_install_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult titlebar_set_max_button_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult titlebar_default_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult titlebar_max_hovered_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult can_update_in_place_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult package_managed_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult get_setting_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult set_setting_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult open_in_browser_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult mail_open_link_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult mail_thunderbird_setup_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult account_signed_in_command(CommandHost& host, CommandWindow& window, Args& args);
JobResult begin_sign_in_command(CommandHost& host, Args& args);
Result<PoolJob> await_sign_in_command(CommandHost& host, Args& args);

Result<PoolJob> account_exchange_command(CommandHost& host, Args& args);
Result<PoolJob> account_whoami_command(CommandHost& host, Args& args);
Result<PoolJob> account_destinations_command(CommandHost& host, Args& args);
Result<PoolJob> account_sign_out_command(CommandHost& host, Args& args);
Result<PoolJob> mail_account_state_command(CommandHost& host, Args& args);
Result<PoolJob> mail_add_task_command(CommandHost& host, Args& args);

Result<PoolJob> mail_save_attachment_command(CommandHost& host, Args& args);

Result<PoolJob> mail_state_command(CommandHost& host, Args& args);
Result<PoolJob> mail_list_command(CommandHost& host, Args& args);
Result<PoolJob> mail_message_command(CommandHost& host, Args& args);
Result<PoolJob> mail_sync_folder_command(CommandHost& host, Args& args);
Result<PoolJob> mail_set_flags_command(CommandHost& host, Args& args);
Result<PoolJob> mail_move_command(CommandHost& host, Args& args);
Result<PoolJob> mail_delete_command(CommandHost& host, Args& args);
Result<PoolJob> mail_snooze_command(CommandHost& host, Args& args);
Result<PoolJob> mail_people_command(CommandHost& host, Args& args);
Result<PoolJob> mail_respond_to_invite_command(CommandHost& host, Args& args);
Result<PoolJob> mail_send_command(CommandHost& host, Args& args);
Result<PoolJob> mail_save_draft_command(CommandHost& host, Args& args);
Result<PoolJob> mail_save_view_command(CommandHost& host, Args& args);
Result<PoolJob> mail_delete_view_command(CommandHost& host, Args& args);
Result<PoolJob> mail_set_setting_command(CommandHost& host, Args& args);
Result<PoolJob> mail_sync_command(CommandHost& host, Args& args);

Result<PoolJob> mail_add_account_command(CommandHost& host, Args& args);
Result<PoolJob> mail_update_account_command(CommandHost& host, Args& args);
Result<PoolJob> mail_remove_account_command(CommandHost& host, Args& args);
Result<PoolJob> mail_set_password_command(CommandHost& host, Args& args);

}  // namespace pelgo
