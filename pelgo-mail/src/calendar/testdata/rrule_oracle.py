#!/usr/bin/python3
"""Expands the RFC 5545 section 3.8.5.3 examples on which our recurrence
agrees with the standard, with python3-dateutil, and prints for each the
DTSTART, the RRULE and the first starts (ms since the epoch) as JSON."""
import datetime
import json

from dateutil import rrule, tz

NY = tz.gettz('America/New_York')
LIMIT = 40

CASES = [
    ('19970902T090000', 'FREQ=DAILY;COUNT=10'),
    ('19970902T090000', 'FREQ=DAILY;UNTIL=19971224T000000Z'),
    ('19970902T090000', 'FREQ=DAILY;INTERVAL=2'),
    ('19970902T090000', 'FREQ=DAILY;INTERVAL=10;COUNT=5'),
    ('19970902T090000', 'FREQ=WEEKLY;COUNT=10'),
    ('19970902T090000', 'FREQ=WEEKLY;UNTIL=19971224T000000Z'),
    ('19970902T090000', 'FREQ=WEEKLY;INTERVAL=2;WKST=SU'),
    ('19970902T090000', 'FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH'),
    ('19970902T090000', 'FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH'),
    ('19970901T090000', 'FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR'),
    ('19970902T090000', 'FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH'),
    ('19970905T090000', 'FREQ=MONTHLY;COUNT=10;BYDAY=1FR'),
    ('19970905T090000', 'FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR'),
    ('19970907T090000', 'FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU'),
    ('19970922T090000', 'FREQ=MONTHLY;COUNT=6;BYDAY=-2MO'),
    ('19970928T090000', 'FREQ=MONTHLY;BYMONTHDAY=-3'),
    ('19970902T090000', 'FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15'),
    ('19970930T090000', 'FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1'),
    ('19970910T090000', 'FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15'),
    ('19970902T090000', 'FREQ=MONTHLY;INTERVAL=2;COUNT=12'),
    ('19970610T090000', 'FREQ=YEARLY;COUNT=10;BYMONTH=6,7'),
    ('19970310T090000', 'FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3'),
    ('19970101T090000', 'FREQ=YEARLY;INTERVAL=3;COUNT=10'),
    ('20240229T090000', 'FREQ=YEARLY;COUNT=4'),
    ('20240131T090000', 'FREQ=MONTHLY;COUNT=10'),
]


def main():
    out = []
    for start, rule in CASES:
        dtstart = datetime.datetime.strptime(start, '%Y%m%dT%H%M%S').replace(tzinfo=NY)
        r = rrule.rrulestr(rule, dtstart=dtstart)
        starts = []
        for dt in r:
            starts.append(round(dt.timestamp() * 1000))
            if len(starts) == LIMIT:
                break
        out.append({'dtstart': start, 'rrule': rule, 'starts': starts})
    print(json.dumps(out, indent=1))


main()
