"""Reads each message file named on the command line with Python's own
email package and prints one JSON object per line: what an independent
reader makes of its headers and plain-text body. A field is null where
Python itself cannot say (an unreadable header, an unknown charset)."""
import email
import email.policy
import email.utils
import json
import re
import sys


def people(msg, name):
    try:
        out = []
        for header in msg.get_all(name, failobj=[]):
            for address in header.addresses:
                addr = address.addr_spec
                if addr.strip() in ("", "<>"):
                    continue
                out.append([address.display_name.strip().strip('"'), addr.strip()])
        return out
    except Exception:
        return None


def safe(f):
    try:
        return f()
    except Exception:
        return None


def date_of(msg):
    value = msg.get("Date", failobj=None)
    if value is None:
        return 0
    try:
        when = email.utils.parsedate_to_datetime(str(value))
    except Exception:
        return None
    if when is None or when.tzinfo is None:
        return None
    return int(when.timestamp()) * 1000


def message_id(msg):
    value = msg.get("Message-ID", failobj=None)
    if value is None:
        return None
    ids = re.findall(r"<([^<>]*)>", str(value))
    return "<" + ids[0] + ">" if ids else None


def plain_body(msg):
    part = msg.get_body(preferencelist=("plain",))
    if part is None:
        return None
    charset = part.get_content_charset() or "us-ascii"
    payload = part.get_payload(decode=True) or b""
    text = payload.decode(charset, errors="replace")
    return text.replace("\r\n", "\n")


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        subject = safe(lambda: msg["Subject"])
        refs = msg.get("References", failobj=None)
        print(json.dumps({
            "file": path,
            "subject": None if subject is None and "Subject" in msg else str(subject or "").strip(),
            "from": people(msg, "From"),
            "to": people(msg, "To"),
            "cc": people(msg, "Cc"),
            "replyTo": people(msg, "Reply-To"),
            "date": date_of(msg),
            "messageId": message_id(msg),
            "references": [] if refs is None else ["<" + i + ">" for i in re.findall(r"<([^<>]*)>", str(refs))],
            "text": safe(lambda: plain_body(msg)),
        }))


main()
