// Medians for the bench scripts. The machine is shared, so each run is
// timed by the process's processor time, which other work does not
// stretch the way it stretches the wall clock.
"use strict";

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The median in ms of `runs` calls of fn, after one call to warm it.
function time(runs, fn) {
  fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.cpuUsage();
    fn();
    const used = process.cpuUsage(start);
    times.push((used.user + used.system) / 1000);
  }
  return median(times);
}

module.exports = { median, time };
