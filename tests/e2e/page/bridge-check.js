// Drives the script bridge from the page and reports each outcome through e2e_report.
(async () => {
  const bridge = window.cindral;
  const report = (name, value) => bridge.invoke("e2e_report", { name, value });
  const outcome = (promise) =>
    promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error, type: typeof error }));

  await report("unknown-command", await outcome(bridge.invoke("no_such_command", {})));
  await report("echo", await outcome(bridge.invoke("e2e_echo", { text: "quote \" and </script>", n: 3 })));

  // Arguments nested far deeper than any command reads (as deep as the page's own JSON writer
  // goes) are refused; the window goes on.
  let deep = 1;
  for (let i = 0; i < 40000; i++) deep = [deep];
  await report("deep", await outcome(bridge.invoke("e2e_echo", { deep })));

  // Text the core's JSON reader cannot take (a lone UTF-16 surrogate) is answered with a sentence.
  await report("surrogate", await outcome(bridge.invoke("e2e_echo", { name: "half \ud800 pair" })));

  const received = new Promise((resolve) => bridge.listen("e2e-event", (event) => resolve(event.payload)));
  await bridge.invoke("e2e_emit", {});
  await report("event", await received);

  // Images: a data URL shows (graphic previews), another origin is refused.
  const image = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ loaded: img.naturalWidth });
    img.onerror = () => resolve({ failed: true });
    img.src = src;
  });
  await report("data-image", await image(
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII="));
  await report("remote-image", await image("https://cindral.example/picture.png"));
  await report("fetch", await outcome(fetch("https://cindral.example/api").then(() => "fetched")));
  await new Promise((resolve) => setTimeout(resolve, 0));  // violation events are queued as tasks
  await report("violations", window.violations.map((v) => v.directive).sort());

  document.getElementById("status").textContent = "done";
  await report("done", true);
})();
