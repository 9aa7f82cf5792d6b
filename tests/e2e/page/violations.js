// Loaded first: records every refusal of the security policy for bridge-check.js to report.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
