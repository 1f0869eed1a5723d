// Live updates of the box's page: its state every second without a
// reload, and its forms sent without leaving it. Without this script the
// page works as plain forms.
"use strict";
(function () {
  const outputs = document.getElementById("outputs");
  if (!outputs) return;
  const notice = document.getElementById("notice");
  const POLL_MS = 1000;
  let timer = 0;
  // The output the notice tells of, and how it stood when the notice came:
  // once it stands otherwise, the notice is out of date.
  let told = null;
  let asked = 0;  // states asked for so far: one asked before an answer may precede it

  function setText(element, value) {
    if (element && element.textContent !== value) element.textContent = value;
  }

  function setList(list, lines) {
    if (!list) return;
    const items = lines.map((line) => {
      const item = document.createElement("li");
      item.textContent = line;
      return item;
    });
    if (list.textContent !== lines.join("")) list.replaceChildren(...items);
  }

  // A percentage field follows its output, but not while the owner is
  // typing in it or has left a level of their own there, not yet sent.
  function setPercent(field, value) {
    if (!field || value === undefined || field === document.activeElement) return;
    const shown = field.dataset.shown ?? field.defaultValue;
    if (field.value !== shown) return;
    field.value = value;
    field.dataset.shown = value;
  }

  function outdateNotice(output, number) {
    if (!told || told.key !== output.key || number <= told.after) return;
    const standing = [output.state, output.text, output.holder].join("\n");
    if (told.standing === null) {
      told.standing = standing;
    } else if (told.standing !== standing) {
      setText(notice, "");
      told = null;
    }
  }

  function apply(state, number) {
    for (const output of state.outputs) {
      const block = outputs.querySelector('[data-output="' + output.key + '"]');
      if (!block) continue;
      if (block.dataset.state !== output.state) block.dataset.state = output.state;
      setText(block.querySelector(".state"), output.text);
      setText(block.querySelector(".holder"), output.holder);
      setPercent(block.querySelector('input[name="percent"]'), output.percent);
      outdateNotice(output, number);
    }
    setText(document.querySelector(".volts"), state.volts);
    setText(document.querySelector(".volts-at"), state.volts_at);
    setText(document.querySelector(".plot .high"), state.high);
    setText(document.querySelector(".plot .low"), state.low);
    const line = document.querySelector("svg .line");
    if (line && line.getAttribute("d") !== state.plot) line.setAttribute("d", state.plot);
    setText(document.querySelector("p.guard"), state.guard);
    setList(document.querySelector("ul.watch"), state.watch);
    setList(document.getElementById("failures"), state.failures);
  }

  async function refresh() {
    clearTimeout(timer);
    // A page nobody looks at asks the box nothing; it catches up when shown.
    if (document.hidden) return;
    try {
      const number = ++asked;
      const answer = await fetch("/state", { headers: { Accept: "application/json" }, cache: "no-store" });
      if (answer.status === 401) {
        location.reload();  // the session has ended: the login form
        return;
      }
      if (answer.ok) apply(await answer.json(), number);
    } catch (error) {
      // The box may be restarting its service: the next poll tries again.
    }
    timer = setTimeout(refresh, POLL_MS);
  }

  document.addEventListener("submit", async (event) => {
    const form = event.target;
    if (form.getAttribute("action") !== "/switch") return;
    event.preventDefault();
    const body = new URLSearchParams(new FormData(form, event.submitter));
    const field = form.querySelector('input[name="percent"]');
    // The level sent is the field's own now: the next state may replace it.
    if (field) field.dataset.shown = field.value;
    told = null;
    setText(notice, "…");
    try {
      const answer = await fetch("/switch", { method: "POST", body, headers: { Accept: "application/json" } });
      const result = await answer.json().catch(() => ({ message: answer.status + " " + answer.statusText }));
      setText(notice, result.message);
      // How the output stands is taken from the state read next.
      told = { key: body.get("output"), after: asked, standing: null };
    } catch (error) {
      setText(notice, "The box did not answer");
    }
    refresh();
  });

  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) refresh();
  });
  timer = setTimeout(refresh, POLL_MS);
})();
