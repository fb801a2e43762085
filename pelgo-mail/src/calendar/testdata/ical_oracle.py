#!/usr/bin/python3
"""Reads calendar files with python3-icalendar and prints, as JSON, what
the calendar reader is compared against: one object per file with the
METHOD and the events that have a UID and a DTSTART."""
import datetime
import json
import sys
import time

from icalendar import Calendar


def ms(value):
    """Milliseconds since the epoch; floating times and dates in the local
    zone of this process (TZ), as the C library reads them."""
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            return round(value.timestamp() * 1000)
        return round(time.mktime(value.timetuple()) * 1000)
    return round(time.mktime(value.timetuple()) * 1000)


def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def address(v):
    s = str(v).strip()
    return s[7:] if s.lower().startswith('mailto:') else s


def event(c):
    start = c.get('DTSTART').dt
    out = {
        'uid': str(c.get('UID')).strip(),
        'title': str(c.get('SUMMARY', '')),
        'location': str(c.get('LOCATION', '')),
        'start': ms(start),
        'all_day': not isinstance(start, datetime.datetime),
        'sequence': int(c.get('SEQUENCE', 0)),
        'cancelled': str(c.get('STATUS', '')).upper() == 'CANCELLED',
        'attendees': [[str(a.params.get('CN', '')), address(a),
                       str(a.params.get('PARTSTAT', 'NEEDS-ACTION')).lower()]
                      for a in as_list(c.get('ATTENDEE'))],
        'exdates': [ms(d.dt) for e in as_list(c.get('EXDATE')) for d in e.dts],
    }
    org = c.get('ORGANIZER')
    if org is not None:
        out['organizer'] = [str(org.params.get('CN', '')), address(org)]
    if c.get('DTEND') is not None:
        out['end'] = ms(c.get('DTEND').dt)
    elif c.get('DURATION') is not None:
        out['end'] = out['start'] + round(c.get('DURATION').dt.total_seconds() * 1000)
    rule = c.get('RRULE')
    if rule is not None:
        out['rule'] = {
            'freq': rule.get('FREQ')[0],
            'interval': int(rule.get('INTERVAL', [1])[0]),
            'count': int(rule['COUNT'][0]) if 'COUNT' in rule else None,
            'until': ms(rule['UNTIL'][0]) if 'UNTIL' in rule else None,
            'by_day': [str(d) for d in rule.get('BYDAY', [])],
        }
    rid = c.get('RECURRENCE-ID')
    if rid is not None:
        out['recurrence_id'] = ms(rid.dt)
    return out


def main():
    result = {}
    for path in sys.argv[1:]:
        with open(path, 'rb') as f:
            cal = Calendar.from_ical(f.read())
        events = [event(c) for c in cal.walk('VEVENT')
                  if c.get('UID') is not None and c.get('DTSTART') is not None]
        result[path.rsplit('/', 1)[-1]] = {
            'method': str(cal.get('METHOD', '')).strip().upper(),
            'events': events,
        }
    json.dump(result, sys.stdout, indent=1, sort_keys=True)


main()
