(function () { "use strict"; globalThis.Titlebar = {}; })();
