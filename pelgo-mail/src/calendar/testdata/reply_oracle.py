#!/usr/bin/python3
"""Reads a written REPLY with python3-icalendar and prints what it holds
as JSON: the calendar's METHOD and PRODID and the one event's values."""
import json
import sys

from icalendar import Calendar


def main():
    with open(sys.argv[1], 'rb') as f:
        cal = Calendar.from_ical(f.read())
    events = cal.walk('VEVENT')
    e = events[0]
    org = e.get('ORGANIZER')
    att = e.get('ATTENDEE')
    rid = e.get('RECURRENCE-ID')
    print(json.dumps({
        'events': len(events),
        'method': str(cal.get('METHOD')),
        'prodid': str(cal.get('PRODID')),
        'version': str(cal.get('VERSION')),
        'uid': str(e.get('UID')),
        'dtstamp': e.get('DTSTAMP').dt.strftime('%Y%m%dT%H%M%S%z'),
        'sequence': int(e.get('SEQUENCE')),
        'organizer': [str(org.params.get('CN', '')), str(org)],
        'attendee': [str(att.params.get('CN', '')), str(att), str(att.params.get('PARTSTAT'))],
        'summary': str(e.get('SUMMARY', '')),
        'recurrence_id': rid.dt.strftime('%Y%m%dT%H%M%S') if rid is not None else '',
    }))


main()
