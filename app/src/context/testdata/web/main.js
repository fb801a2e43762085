"use strict";
document.getElementById("hello").textContent = "Loaded";
