// The update gate: a copy that a system package manager keeps current never
// asks the update server. It asks the native side once per page.
(function () {
  "use strict";

  const MESSAGE = "Updates for this copy come from your system's package manager";

  function create() {
    let answer = null;
    // Only the JSON true counts: "1", 1, "true", a failure or a native side
    // without the command all leave the copy unmanaged.
    function managed(invoke) {
      if (answer) return answer;
      // Asked on a later turn, so an invoke that throws at once still
      // answers through the promise.
      answer = Promise.resolve().then(() => {
        try {
          return Promise.resolve(invoke("package_managed", {})).then(
            (value) => value === true,
            () => false,
          );
        } catch (error) {
          return false;
        }
      });
      return answer;
    }
    return Object.freeze({ managed, MESSAGE, create });
  }

  window.PelgoUpdateGate = create();
})();
