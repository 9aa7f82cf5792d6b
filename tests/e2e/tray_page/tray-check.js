// Reports every "pairing-returned" event the page receives through e2e_report.
(async () => {
  const bridge = window.cindral;
  const report = (name, value) => bridge.invoke("e2e_report", { name, value });
  await bridge.listen("pairing-returned", (event) => report("pairing-returned", event.payload));
  await report("listening", true);
})();
