"use strict";
document.getElementById("state").textContent = "loaded";
