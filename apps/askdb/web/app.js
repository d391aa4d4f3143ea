// The askdb page: asks the server's API, follows the question's event stream, and shows the
// answer (or that the run gave up or failed, and why), the SQL with the errors of failed queries,
// the rows with their column names, the analysis code and the chart. No framework and no network beyond
// this server. Every request carries the access token when the server needs one; the event stream
// is read through fetch rather than EventSource for that reason.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const TOKEN_KEY = "askdb.token";
  const HISTORY_KEY = "askdb.history";
  const CONVERSATION_KEY = "askdb.conversation";

  let token = sessionStorage.getItem(TOKEN_KEY) || "";
  let shownId = null;        // the question on display
  let chartObjectUrl = null; // the blob URL of the chart on display
  const asked = loadHistory(); // [{id, question, state}], newest first
  // The conversation on display: the follow-up box goes on with it; a reload reopens it.
  let conversationId = sessionStorage.getItem(CONVERSATION_KEY) || null;

  // A token may come in the address as #token=...: it never reaches the server's logs that way.
  if (location.hash.startsWith("#token=")) {
    token = decodeURIComponent(location.hash.slice(7));
    sessionStorage.setItem(TOKEN_KEY, token);
    window.history.replaceState(null, "", location.pathname);
  }

  function loadHistory() {
    try {
      const list = JSON.parse(sessionStorage.getItem(HISTORY_KEY) || "[]");
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }
  function saveHistory() {
    sessionStorage.setItem(HISTORY_KEY, JSON.stringify(asked.slice(0, 100)));
  }

  function headers(extra) {
    const h = Object.assign({}, extra || {});
    if (token) h["Authorization"] = "Bearer " + token;
    return h;
  }

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(path, options) {
    const opts = Object.assign({}, options || {});
    opts.headers = headers(opts.headers);
    const res = await fetch(path, opts);
    if (res.status === 401) {
      $("token-box").hidden = false;
      throw new ApiError(401, "This server needs its access token.");
    }
    return res;
  }

  async function errorText(res) {
    try {
      const body = await res.json();
      if (body && typeof body.error === "string") return body.error;
    } catch (e) {
      // not JSON: the status says enough
    }
    return "HTTP " + res.status;
  }

  function showFormError(text) {
    $("form-error").textContent = text || "";
    $("form-error").hidden = !text;
  }

  // ---- asking -------------------------------------------------------------------------------

  function setConversation(id) {
    conversationId = id || null;
    if (conversationId) sessionStorage.setItem(CONVERSATION_KEY, conversationId);
    else sessionStorage.removeItem(CONVERSATION_KEY);
  }

  // The box at the top starts a new conversation; the follow-up box goes on with the one shown.
  async function ask(followUp) {
    const box = followUp ? $("follow-up") : $("question");
    const question = box.value.trim();
    if (!question) {
      showFormError("Type a question first.");
      return;
    }
    showFormError("");
    $("ask").disabled = true;
    $("follow-up-ask").disabled = true;
    try {
      const body = { question: question };
      if (followUp && conversationId) body.conversation_id = conversationId;
      const res = await api("/api/questions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (res.status === 429) {
        showFormError(await errorText(res));
        return;
      }
      if (res.status !== 202) {
        showFormError(await errorText(res));
        return;
      }
      const accepted = await res.json();
      const entry = { id: accepted.id, question: question, state: "queued" };
      asked.unshift(entry);
      saveHistory();
      renderHistory();
      box.value = "";
      const continuing = followUp && conversationId === accepted.conversation_id;
      setConversation(accepted.conversation_id);
      showQuestion(entry.id, question);
      if (continuing) loadThread(conversationId, false);
      else renderThread([]);
      follow(entry.id);
    } catch (e) {
      showFormError(e.message || String(e));
    } finally {
      $("ask").disabled = false;
      $("follow-up-ask").disabled = false;
    }
  }

  // ---- conversations ------------------------------------------------------------------------

  // Shows `turns` as the thread above the question on display.
  function renderThread(turns) {
    const list = $("thread");
    clearChildren(list);
    for (const t of turns) {
      const li = document.createElement("li");
      const q = document.createElement("span");
      q.className = "q";
      q.textContent = t.question;
      li.appendChild(q);
      if (t.understood_as && t.understood_as !== t.question) {
        const meant = document.createElement("span");
        meant.className = "meant muted";
        meant.textContent = "understood as: " + t.understood_as;
        li.appendChild(meant);
      }
      const a = document.createElement("span");
      a.className = "a";
      a.textContent = t.outcome === "failed" ? "Failed: " + t.answer : t.answer;
      li.appendChild(a);
      list.appendChild(li);
    }
    list.hidden = turns.length === 0;
  }

  // Reads a conversation's turns from the server. `whole`: the conversation alone is shown
  // (after a reload or from the list), every turn in the thread, ready for a follow-up.
  async function loadThread(id, whole) {
    try {
      const res = await api("/api/conversations/" + encodeURIComponent(id));
      if (res.status === 404 && whole) {
        setConversation(null);
        return false;
      }
      if (!res.ok || id !== conversationId) return false;
      const body = await res.json();
      const turns = Array.isArray(body.turns) ? body.turns : [];
      if (whole) {
        showConversationOnly(turns);
      } else {
        renderThread(turns);
      }
      return true;
    } catch (e) {
      return false;
    }
  }

  // A reopened conversation: its turns, and the follow-up box.
  function showConversationOnly(turns) {
    shownId = null;
    $("current").hidden = false;
    $("welcome").hidden = true;
    $("current-question").textContent = "";
    $("current-state").textContent = "";
    clearQuestionView();
    renderThread(turns);
    $("follow-up-form").hidden = false;
    renderHistory();
  }

  function newConversation() {
    setConversation(null);
    shownId = null;
    renderThread([]);
    $("current").hidden = true;
    $("follow-up-form").hidden = true;
    renderHistory();
    $("question").focus();
  }

  async function loadConversations() {
    try {
      const res = await api("/api/conversations?limit=20");
      if (!res.ok) return;
      const body = await res.json();
      const list = $("conversations");
      clearChildren(list);
      const all = Array.isArray(body.conversations) ? body.conversations : [];
      for (const c of all) {
        const state = c.turns + (c.turns === 1 ? " question" : " questions") +
            (c.conversation_id === conversationId ? " · shown" : "");
        list.appendChild(listItem(c.first_question, state, false, () => {
          setConversation(c.conversation_id);
          loadThread(c.conversation_id, true);
          loadConversations();
        }));
      }
      $("conversations-block").hidden = all.length === 0;
    } catch (e) {
      // the list is a convenience: the page works without it
    }
  }

  function setHistoryState(id, state) {
    const entry = asked.find((h) => h.id === id);
    if (entry && entry.state !== state) {
      entry.state = state;
      saveHistory();
      renderHistory();
    }
  }

  // ---- the event stream ---------------------------------------------------------------------

  // Reads server-sent events from a fetch response body, calling onEvent(name, data) for each.
  async function readEvents(res, onEvent) {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true }).replace(/\r\n?/g, "\n");
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = "message";
        const data = [];
        for (const line of block.split("\n")) {
          if (line.startsWith(":")) continue;
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          let val = colon < 0 ? "" : line.slice(colon + 1);
          if (val.startsWith(" ")) val = val.slice(1);
          if (field === "event") name = val;
          if (field === "data") data.push(val);
        }
        if (data.length) {
          let parsed = null;
          try {
            parsed = JSON.parse(data.join("\n"));
          } catch (e) {
            continue;
          }
          if (onEvent(name, parsed) === false) {
            reader.cancel();
            return;
          }
        }
      }
    }
  }

  async function follow(id) {
    let finished = false;
    try {
      const res = await api("/api/questions/" + encodeURIComponent(id) + "/events");
      if (!res.ok) throw new ApiError(res.status, await errorText(res));
      if (id === shownId) $("current-state").textContent = "Working…";
      await readEvents(res, (name, data) => {
        if (name === "node_start") {
          setHistoryState(id, "running");
          if (id === shownId) nodeStarted(data);
        } else if (name === "node_end") {
          if (id === shownId) nodeEnded(data);
        } else if (name === "done") {
          finished = true;
          setHistoryState(id, "done");
          if (id === shownId) showResult(data, data.chart_url);
          return false;
        } else if (name === "error") {
          finished = true;
          setHistoryState(id, "error");
          if (id === shownId) showError(data.message, data.result);
          return false;
        }
        return true;
      });
    } catch (e) {
      // The stream broke off: the question goes on at the server, so ask for its state instead.
    }
    if (!finished) poll(id);
  }

  async function poll(id) {
    for (let i = 0; i < 600; i++) {
      try {
        const res = await api("/api/questions/" + encodeURIComponent(id));
        if (res.status === 404) {
          if (id === shownId) showError("The server no longer knows this question.");
          setHistoryState(id, "error");
          return;
        }
        if (res.ok) {
          const status = await res.json();
          setHistoryState(id, status.state);
          if (id === shownId) renderStatus(status);
          if (status.state === "done" || status.state === "error") return;
        }
      } catch (e) {
        if (e.status === 401) return;
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  // ---- showing a question -------------------------------------------------------------------

  function clearChildren(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Hides what the question shown before left: its steps, answer, chart, SQL, rows, code and
  // outcome.
  function clearQuestionView() {
    clearChildren($("progress"));
    for (const b of ["answer-block", "chart-block", "sql-block", "rows-block", "code-block"]) {
      $(b).hidden = true;
    }
    $("error").hidden = true;
    $("outcome").hidden = true;
    $("understood").hidden = true;
  }

  function showQuestion(id, question) {
    shownId = id;
    $("current").hidden = false;
    $("current-question").textContent = question;
    $("current-state").textContent = "Waiting for a worker…";
    clearQuestionView();
    $("follow-up-form").hidden = true;
    $("welcome").hidden = true;
    if (chartObjectUrl) {
      URL.revokeObjectURL(chartObjectUrl);
      chartObjectUrl = null;
    }
    $("chart").removeAttribute("src");
    renderHistory();
  }

  function nodeItem(data) {
    const key = data.step + ":" + data.name;
    let li = $("progress").querySelector('li[data-key="' + CSS.escape(key) + '"]');
    if (!li) {
      li = document.createElement("li");
      li.dataset.key = key;
      li.title = data.name;
      const label = document.createElement("span");
      label.className = "label";
      label.textContent = data.label || data.name;
      const secs = document.createElement("span");
      secs.className = "secs";
      li.append(label, secs);
      $("progress").appendChild(li);
    }
    return li;
  }
  // Bookkeeping steps (the start, deciding after a failure) take no time a person waits for.
  function nodeStarted(data) {
    if (data.bookkeeping) return;
    $("current-state").textContent = (data.label || data.name) + "…";
    nodeItem(data);
  }
  function nodeEnded(data) {
    if (data.bookkeeping) return;
    const li = nodeItem(data);
    li.classList.add("ended");
    li.querySelector(".secs").textContent = Number(data.seconds).toFixed(2) + " s";
    if (data.failed) {
      li.classList.add("failed");
      if (!li.querySelector(".reason")) {
        const reason = document.createElement("span");
        reason.className = "reason";
        reason.textContent = data.reason || "failed";
        li.appendChild(reason);
      }
    }
  }

  function renderStatus(status) {
    clearChildren($("progress"));
    for (const n of status.nodes || []) {
      nodeStarted(n);
      if (n.seconds !== null && n.seconds !== undefined) nodeEnded(n);
    }
    if (status.state === "queued") $("current-state").textContent = "Waiting for a worker…";
    if (status.state === "done") showResult(status.result, status.chart_url);
    if (status.state === "error") showError(status.error, status.result);
  }

  function secondsOf(result) {
    return result && result.trace && result.trace.totals ? result.trace.totals.seconds : null;
  }

  function showOutcome(kind, text) {
    $("outcome").className = "outcome " + kind;
    $("outcome").textContent = text;
    $("outcome").hidden = false;
  }

  function showError(message, result) {
    const seconds = secondsOf(result);
    $("current-state").textContent =
        "Failed" + (seconds !== null ? " after " + Number(seconds).toFixed(1) + " s" : "");
    showOutcome("failed", message);
    if (result) showQueries(result);
  }

  function showResult(result, chartUrl) {
    const seconds = secondsOf(result);
    const took = seconds !== null ? Number(seconds).toFixed(1) + " s" : "";
    if (result.outcome === "gave_up") {
      $("current-state").textContent = "Gave up" + (took ? " after " + took : "");
      const tried = Array.isArray(result.queries) ? result.queries.length : 0;
      showOutcome("gave_up", "Gave up: no query gave rows (" + tried +
                  (tried === 1 ? " query" : " queries") + " tried). The answer below says so.");
    } else {
      $("current-state").textContent = "Answered" + (took ? " in " + took : "");
    }

    $("answer").textContent = result.final_response || "";
    $("answer-block").hidden = false;
    if (result.follow_up && result.understood_as) {
      $("understood").textContent = "Understood as: " + result.understood_as;
      $("understood").hidden = false;
    }
    if (result.conversation_id && result.conversation_id === conversationId) {
      $("follow-up-form").hidden = false;
      loadConversations();
    }

    showQueries(result);
    if (Array.isArray(result.columns) && result.columns.length && result.outcome === "answered") {
      showRows(result);
    }

    if (result.pandas_code) {
      $("code").textContent = result.pandas_code;
      $("code-output").textContent = result.python_executed_output || "(nothing)";
      $("code-block").hidden = false;
    }
    if (Array.isArray(result.notes) && result.notes.length) {
      $("sql-note").textContent = "Notes: " + result.notes.join(" · ");
    }

    if (chartUrl) showChart(chartUrl);
  }

  // The last query in the SQL block; the failed ones below it, each with its error.
  function showQueries(result) {
    const queries = Array.isArray(result.queries) ? result.queries : [];
    const list = $("failed-queries");
    clearChildren(list);
    if (!queries.length) return;
    const shown = queries[queries.length - 1];
    $("sql").textContent = shown.sql;
    $("sql-note").textContent = queries.length > 1
        ? "The last of " + queries.length + " queries written for this question." : "";
    for (const q of queries) {
      if (q.ok) continue;
      const li = document.createElement("li");
      const pre = document.createElement("pre");
      pre.textContent = q.sql;
      const err = document.createElement("p");
      err.className = "error";
      err.textContent = q.error;
      li.append(pre, err);
      list.appendChild(li);
    }
    list.hidden = list.children.length === 0;
    $("sql-block").hidden = false;
  }

  async function showChart(url) {
    const forId = shownId;
    try {
      const res = await api(url);
      if (!res.ok) return;
      const blob = await res.blob();
      if (forId !== shownId) return;
      if (chartObjectUrl) URL.revokeObjectURL(chartObjectUrl);
      chartObjectUrl = URL.createObjectURL(blob);
      $("chart").src = chartObjectUrl;
      $("chart-block").hidden = false;
    } catch (e) {
      // no chart, the rest stands
    }
  }

  const NUMERIC_TYPE = /^(int|tinyint|smallint|mediumint|bigint|integer|numeric|decimal|real|double|float|money|serial|year)\b/;

  function cellText(v) {
    if (v === null || v === undefined) return "";
    if (typeof v === "string") return v;
    return String(v);
  }

  let shownResult = null; // the result whose rows are on display

  function showRows(result) {
    shownResult = result;
    const table = $("rows");
    clearChildren(table);
    const numeric = result.columns.map((c, i) =>
        NUMERIC_TYPE.test(c.type || "") ||
        (result.rows.length > 0 && result.rows.every((r) => r[i] === null || typeof r[i] === "number")));
    const head = table.createTHead().insertRow();
    result.columns.forEach((c, i) => {
      const th = document.createElement("th");
      th.textContent = c.name;
      th.title = c.type || "";
      if (numeric[i]) th.className = "num";
      head.appendChild(th);
    });
    const body = table.createTBody();
    for (const row of result.rows) {
      const tr = body.insertRow();
      row.forEach((v, i) => {
        const td = tr.insertCell();
        if (v === null) {
          td.textContent = "NULL";
          td.className = "null";
        } else {
          td.textContent = cellText(v);
          if (numeric[i]) td.className = "num";
        }
      });
    }
    const count = result.row_count;
    let note = count === 1 ? "1 row" : count + " rows";
    if (result.rows_left_out) note += " · the first " + result.rows.length + " are kept";
    $("rows-note").textContent = note;
    $("rows-block").hidden = false;
  }

  // CSV as spreadsheets and Python's csv module read it: fields quoted only when they hold a
  // comma, a quote or a line break; lines end with CRLF; NULL is an empty field.
  // A whole number in a floating-point column keeps its ".0", as the askdb command writes it.
  const FLOAT_TYPE = /^(real|double|float)\b/;
  function toCsv(result) {
    const floats = result.columns.map((c) => FLOAT_TYPE.test(c.type || ""));
    const field = (v, i) => {
      let t = cellText(v);
      if (typeof v === "number" && floats[i] && Number.isInteger(v)) t += ".0";
      return /[",\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
    };
    const lines = [result.columns.map((c) => field(c.name, -1)).join(",")];
    for (const row of result.rows) lines.push(row.map(field).join(","));
    return lines.join("\r\n") + "\r\n";
  }

  function downloadCsv() {
    if (!shownResult) return;
    const blob = new Blob([toCsv(shownResult)], { type: "text/csv;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = "askdb-result.csv";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- the list of questions ----------------------------------------------------------------

  function renderHistory() {
    const list = $("history");
    clearChildren(list);
    $("history-block").hidden = asked.length === 0;
    for (const entry of asked) {
      list.appendChild(listItem(entry.question,
                                entry.id === shownId ? entry.state + " · shown" : entry.state,
                                entry.state === "error", () => reopen(entry)));
    }
  }

  // One entry of a list of questions or conversations: a button with the text and its state.
  function listItem(text, state, failed, onClick) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    const q = document.createElement("span");
    q.className = "q";
    q.textContent = text;
    const st = document.createElement("span");
    st.className = "state" + (failed ? " error" : "");
    st.textContent = state;
    b.append(q, st);
    b.addEventListener("click", onClick);
    li.appendChild(b);
    return li;
  }

  function reopen(entry) {
    showQuestion(entry.id, entry.question);
    if (entry.state === "done" || entry.state === "error") poll(entry.id);
    else follow(entry.id);
  }

  // ---- wiring -------------------------------------------------------------------------------

  async function copySql() {
    const text = $("sql").textContent;
    let copied = false;
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        copied = true;
      } catch (e) {
        copied = false;
      }
    }
    if (!copied) {
      const area = document.createElement("textarea");
      area.value = text;
      document.body.appendChild(area);
      area.select();
      try {
        copied = document.execCommand("copy");
      } catch (e) {
        copied = false;
      }
      area.remove();
    }
    $("copy-sql").textContent = copied ? "Copied" : "Copy failed";
    setTimeout(() => ($("copy-sql").textContent = "Copy"), 1500);
  }

  async function checkServer() {
    try {
      const res = await api("/api/health");
      if (res.ok) {
        const h = await res.json();
        $("db-name").textContent = h.database_name || "";
        document.title = (h.database_name ? h.database_name + " · " : "") + "askdb";
        $("server-state").textContent = h.database + " · " + h.workers + " workers";
        showWelcome();
      }
    } catch (e) {
      $("server-state").textContent = e.status === 401 ? "token needed" : "server unreachable";
    }
  }

  // A few questions a person could ask of these tables, made from their names and columns.
  function exampleQuestions(details) {
    const out = [];
    const plain = (name) => name.replace(/_/g, " ");
    for (const t of details) {
      const cols = t.columns || [];
      const num = cols.find((c) => NUMERIC_TYPE.test(c.type || "") && !/(^|_)id$/i.test(c.name));
      const text = cols.find((c) => /char|text|string/i.test(c.type || "") && !/(^|_)id$/i.test(c.name));
      if (out.length < 4) out.push("How many " + plain(t.name) + " are there?");
      if (num && out.length < 4) {
        out.push("What is the average " + plain(num.name) + " of the " + plain(t.name) + "?");
      }
      if (text && num && out.length < 4) {
        out.push("Which " + plain(text.name) + " has the highest " + plain(num.name) +
                 " in " + plain(t.name) + "?");
      }
      if (out.length >= 4) break;
    }
    return out;
  }

  async function showWelcome() {
    if (shownId || asked.length || conversationId) return;
    try {
      const res = await api("/api/tables");
      if (!res.ok) return;
      const body = await res.json();
      const details = Array.isArray(body.details) ? body.details : [];
      const tables = $("tables");
      clearChildren(tables);
      for (const t of details) {
        const li = document.createElement("li");
        li.textContent = t.name + " (" + (t.columns || []).map((c) => c.name).join(", ") + ")";
        tables.appendChild(li);
      }
      const examples = $("examples");
      clearChildren(examples);
      for (const q of exampleQuestions(details)) {
        const li = document.createElement("li");
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = q;
        b.addEventListener("click", () => {
          $("question").value = q;
          $("question").focus();
        });
        li.appendChild(b);
        examples.appendChild(li);
      }
      if (!shownId && !conversationId) $("welcome").hidden = details.length === 0;
    } catch (e) {
      // no tables to show: the box still works
    }
  }

  $("ask-form").addEventListener("submit", (e) => {
    e.preventDefault();
    ask(false);
  });
  $("question").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      ask(false);
    }
  });
  $("follow-up-form").addEventListener("submit", (e) => {
    e.preventDefault();
    ask(true);
  });
  $("new-conversation").addEventListener("click", newConversation);
  $("copy-sql").addEventListener("click", copySql);
  $("download-csv").addEventListener("click", downloadCsv);
  $("token-save").addEventListener("click", () => {
    token = $("token").value.trim();
    sessionStorage.setItem(TOKEN_KEY, token);
    $("token-box").hidden = true;
    $("token").value = "";
    checkServer();
  });

  renderHistory();
  checkServer();
  loadConversations();
  if (conversationId) loadThread(conversationId, true);
  $("question").focus();
})();
