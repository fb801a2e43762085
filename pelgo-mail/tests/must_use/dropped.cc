// Built once with every result used, which must compile, and once for each
// result type with that type's result dropped, which must not: a result
// type that loses its [[nodiscard]] lets its build pass and its test fail.
#include "net/net.h"
#include "remote/imap_types.h"
#include "remote/message_ops.h"
#include "secrets/secrets.h"
#include "smtp/client.h"
#include "util/result.h"

namespace pelgo {

Status status();
Result<int> result();
net::NetResult<int> net_result();
net::NetStatus net_status();
imap::ImapResult<int> imap_result();
RemoteStatus remote_status();
RemoteResult<int> remote_result();
KeyringResult<int> keyring_result();
SmtpResult<int> smtp_result();

// PELGO_USE_<kind> is "(void)" for each kind but the one dropped.
void every_result() {
  PELGO_USE_status status();
  PELGO_USE_result result();
  PELGO_USE_net_result net_result();
  PELGO_USE_net_status net_status();
  PELGO_USE_imap_result imap_result();
  PELGO_USE_remote_status remote_status();
  PELGO_USE_remote_result remote_result();
  PELGO_USE_keyring_result keyring_result();
  PELGO_USE_smtp_result smtp_result();
}

}  // namespace pelgo
