// Drives the script bridge from the page and reports each outcome through e2e_report.
(async () => {
  const bridge = window.cindral;
  const report = (name, value) => bridge.invoke("e2e_report", { name, value });
  const outcome = (promise) =>
    promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error, type: typeof error }));

  await report("unknown-command", await outcome(bridge.invoke("no_such_command", {})));
  await report("echo", await outcome(bridge.invoke("e2e_echo", { text: "quote \" and </script>", n: 3 })));

  const received = new Promise((resolve) => bridge.listen("e2e-event", (event) => resolve(event.payload)));
  await bridge.invoke("e2e_emit", {});
  await report("event", await received);

  document.getElementById("status").textContent = "done";
  await report("done", true);
})();
