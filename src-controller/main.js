// Placeholder until the controller page lands.
const shell = window.__QUARVELIN_SHELL__;
const line = document.createElement("p");
line.textContent = shell ? "Shell bridge ready" : "No shell bridge";
document.getElementById("console").append(line);
