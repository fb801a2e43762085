// smtp/client.h: the SMTP conversation (RFC 5321) over the net stream:
// EHLO, STARTTLS, AUTH PLAIN / LOGIN / XOAUTH2, MAIL, RCPT, DATA with
// dot-stuffing, NOOP, QUIT. Private to smtp/.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "smtp/smtp.h"

namespace pelgo {

template <class T>
using SmtpResult = Expected<T, SmtpFailure>;

// Connects, upgrades as configured and signs in; then either delivers
// `bytes` to the envelope, calling `accepted` once the server has taken
// them, or (when `envelope` is null) sends NOOP and answers whether the
// server called it working. QUIT ends both, its answer not awaited.
SmtpResult<bool> smtp_conversation(const SmtpTransport& transport, const Envelope* envelope, std::string_view bytes,
                                   const AcceptedFn& accepted = {});

// The DATA payload: every line ended by CR LF (a bare CR or LF becomes
// one), a leading "." doubled, and the closing ".".
std::string smtp_data_payload(std::string_view bytes);

}  // namespace pelgo
