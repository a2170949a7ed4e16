'use strict';
// The console's page. Every text it shows is set as text (textContent), never
// as markup: a request's URL or head is whatever a site sent, and must not run
// as script here.
(function () {
  const token = document.querySelector('meta[name="veltrox-token"]').content;
  const byId = (id) => document.getElementById(id);
  const kKeptEntries = 5000;

  const state = {
    entries: [],        // newest last
    byId: new Map(),
    lastId: 0,
    epoch: 0,
    paused: false,
    waiting: [],        // entries that came while paused
    selected: 0,
    rules: [],
    editing: 0,         // the row being edited in place, 0: none
    importFile: null,
    importDigest: '',
  };

  function element(tag, text, className) {
    const made = document.createElement(tag);
    if (text !== undefined && text !== null) made.textContent = String(text);
    if (className) made.className = className;
    return made;
  }

  function say(text) {
    const message = byId('message');
    message.textContent = text;
    message.hidden = !text;
  }

  async function api(method, path, body, type) {
    const options = { method, headers: { 'X-Veltrox-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      options.body = body instanceof ArrayBuffer || typeof body === 'string' ? body : JSON.stringify(body);
      options.headers['Content-Type'] = type || 'application/json';
    }
    const response = await fetch(path, options);
    return response;
  }

  async function apiJson(method, path, body, type) {
    const response = await api(method, path, body, type);
    let json = {};
    try { json = await response.json(); } catch (e) { json = {}; }
    json.httpStatus = response.status;
    return json;
  }

  async function download(path, name) {
    const response = await api('GET', path);
    if (!response.ok) { say('下载失败：' + response.status); return; }
    const url = URL.createObjectURL(await response.blob());
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- tabs
  function showTab(name) {
    byId('requests-view').hidden = name !== 'requests';
    byId('rules-view').hidden = name !== 'rules';
    byId('tab-requests').classList.toggle('current', name === 'requests');
    byId('tab-rules').classList.toggle('current', name === 'rules');
  }
  byId('tab-requests').addEventListener('click', () => showTab('requests'));
  byId('tab-rules').addEventListener('click', () => showTab('rules'));

  // ---- requests
  function clock(ms) {
    const date = new Date(ms);
    const two = (n) => String(n).padStart(2, '0');
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds()) + '.' +
      String(date.getMilliseconds()).padStart(3, '0');
  }

  function bytes(n) {
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return n + ' B';
  }

  function matches(entry) {
    if (byId('filter-rewritten').checked && !entry.rule) return false;
    if (byId('filter-failed').checked && !entry.failure) return false;
    const text = byId('filter-text').value.trim().toLowerCase();
    if (!text) return true;
    const rule = entry.rule ? entry.rule.specified + ' ' + entry.rule.target : '';
    return [entry.method, entry.url, entry.sentTo, String(entry.status), rule, entry.failureText]
      .some((field) => String(field || '').toLowerCase().includes(text));
  }

  function requestRow(entry) {
    const row = element('tr');
    row.id = 'request-' + entry.id;
    row.dataset.id = entry.id;
    if (entry.rule) row.classList.add('rewritten');
    if (entry.failure) row.classList.add('failed');
    if (entry.id === state.selected) row.classList.add('selected');
    const rule = entry.rule ? (entry.rule.row ? '第 ' + entry.rule.row + ' 行' : '（已删除的规则）') : '';
    const cells = [
      [clock(entry.started), 'time'],
      [entry.tunnel ? 'CONNECT' : entry.method, 'method'],
      [entry.url, 'url'],
      [rule, 'rule'],
      [entry.rule ? entry.sentTo : '', 'url target'],
      [entry.status ? entry.status : '', 'status'],
      [Math.round(entry.duration) + ' ms', 'duration'],
      [bytes(entry.bytesOut), 'out'],
      [bytes(entry.bytesIn), 'in'],
      [entry.failureText || '', 'reason'],
    ];
    for (const [text, className] of cells) row.appendChild(element('td', text, className));
    if (entry.rule) row.cells[3].title = entry.rule.specified + ' → ' + entry.rule.target;
    if (entry.cause) row.cells[9].title = entry.cause;
    return row;
  }

  function renderRequests() {
    const body = byId('request-rows');
    const rows = document.createDocumentFragment();
    let shown = 0;
    for (let i = state.entries.length - 1; i >= 0; --i) {
      const entry = state.entries[i];
      if (!matches(entry)) continue;
      rows.appendChild(requestRow(entry));
      ++shown;
    }
    body.replaceChildren(rows);
    countLine(shown);
  }

  function countLine(shown) {
    let text = '显示 ' + shown + ' / ' + state.entries.length + ' 条';
    if (state.paused) text += '，已暂停（' + state.waiting.length + ' 条新请求未显示）';
    byId('request-count').textContent = text;
  }

  function take(entries) {
    for (const entry of entries) {
      if (state.byId.has(entry.id)) continue;
      state.entries.push(entry);
      state.byId.set(entry.id, entry);
      state.lastId = Math.max(state.lastId, entry.id);
    }
    while (state.entries.length > kKeptEntries) state.byId.delete(state.entries.shift().id);
  }

  function arrived(entries) {
    if (state.paused) {
      state.waiting.push(...entries);
      countLine(byId('request-rows').rows.length);
      return;
    }
    const body = byId('request-rows');
    const wasEmpty = state.entries.length === 0;
    take(entries);
    if (wasEmpty || entries.length > 200) { renderRequests(); return; }
    for (const entry of entries) {
      if (matches(entry)) body.insertBefore(requestRow(entry), body.firstChild);
    }
    countLine(body.rows.length);
  }

  function forgetRequests() {
    state.entries = [];
    state.byId.clear();
    state.waiting = [];
    state.selected = 0;
    byId('request-detail').hidden = true;
    renderRequests();
  }

  // A head's lines, each marked when the other side lacks it.
  function showHead(id, text, other, mark) {
    const pre = byId(id);
    pre.replaceChildren();
    if (!text) { pre.appendChild(element('span', '（无）')); return; }
    const otherLines = new Set(String(other || '').split('\r\n'));
    for (const line of text.split('\r\n')) {
      if (line === '') continue;
      const changed = other !== null && other !== '' && !otherLines.has(line);
      pre.appendChild(element('span', line, changed ? mark : ''));
    }
  }

  function showDetail(id) {
    const entry = state.byId.get(id);
    if (!entry) return;
    state.selected = id;
    for (const row of byId('request-rows').querySelectorAll('tr.selected')) row.classList.remove('selected');
    const row = byId('request-' + id);
    if (row) row.classList.add('selected');
    byId('request-detail').hidden = false;
    byId('curl-text').hidden = true;
    let title = entry.method + ' ' + entry.url;
    if (entry.rule) title += '  →  ' + entry.sentTo + '（第 ' + entry.rule.row + ' 行）';
    if (entry.failure) title += '  失败：' + entry.failureText + (entry.cause ? '（' + entry.cause + '）' : '');
    byId('detail-title').textContent = title;
    showHead('head-request-in', entry.requestIn, entry.requestOut, 'removed');
    showHead('head-request-out', entry.requestOut, entry.requestIn, 'changed');
    showHead('head-response-in', entry.responseIn, entry.responseOut, 'removed');
    showHead('head-response-out', entry.responseOut, entry.responseIn, 'changed');
  }

  byId('request-rows').addEventListener('click', (event) => {
    const row = event.target.closest('tr');
    if (row && row.dataset.id) showDetail(Number(row.dataset.id));
  });
  byId('close-detail').addEventListener('click', () => { byId('request-detail').hidden = true; state.selected = 0; });
  byId('copy-curl').addEventListener('click', async () => {
    const response = await api('GET', '/api/records/' + state.selected + '/curl');
    const text = await response.text();
    if (!response.ok) { say('这条请求已不在记录中'); return; }
    const box = byId('curl-text');
    box.value = text;
    box.hidden = false;
    box.select();
    try { await navigator.clipboard.writeText(text); say('已复制 curl 命令'); } catch (e) { say('请手动复制下面的命令'); }
  });
  for (const id of ['filter-text', 'filter-rewritten', 'filter-failed']) {
    byId(id).addEventListener('input', renderRequests);
  }
  byId('pause').addEventListener('click', () => {
    state.paused = !state.paused;
    byId('pause').textContent = state.paused ? '继续' : '暂停';
    if (!state.paused) {
      take(state.waiting);
      state.waiting = [];
      renderRequests();
    } else {
      countLine(byId('request-rows').rows.length);
    }
  });
  byId('clear').addEventListener('click', async () => {
    const through = Math.max(state.lastId, ...state.waiting.map((entry) => entry.id));
    const answer = await apiJson('POST', '/api/clear?through=' + through);
    if (answer.httpStatus !== 200) { say('清空失败'); return; }
    forgetRequests();
  });
  byId('export-har').addEventListener('click', () => download('/api/har', 'veltrox.har'));

  // ---- live: the page asks every second for what is new (an open stream
  // would keep a page driven headless from ever settling).
  const kPollMs = 1000;
  let rulesVersion = -1;
  async function poll() {
    try {
      const after = Math.max(state.lastId, ...state.waiting.map((entry) => entry.id), 0);
      const answer = await apiJson('GET', '/api/records?after=' + after + '&epoch=' + state.epoch);
      if (answer.httpStatus !== 200) throw new Error(String(answer.httpStatus));
      if (answer.epoch !== state.epoch) {
        // The service started again: its record starts again too.
        if (state.epoch !== 0) forgetRequests();
        state.epoch = answer.epoch;
        state.lastId = 0;
      }
      if (answer.entries.length) arrived(answer.entries);
      if (answer.rulesVersion !== rulesVersion) {
        rulesVersion = answer.rulesVersion;
        await loadRules();
      }
      byId('live-state').textContent = state.paused ? '已暂停' : '实时';
      // More are waiting: read them at once.
      setTimeout(poll, answer.entries.length >= 500 ? 0 : kPollMs);
    } catch (e) {
      byId('live-state').textContent = '已断开（服务停止了？）正在重连…';
      setTimeout(poll, 2 * kPollMs);
    }
  }

  // ---- rules
  // `name` names the button for good (rule-switch-3 whether it switches on or off).
  function ruleButton(text, action, row, name) {
    const button = element('button', text, 'rule-' + (name || action));
    button.type = 'button';
    button.dataset.action = action;
    button.dataset.row = row;
    button.id = 'rule-' + (name || action) + '-' + row;
    return button;
  }

  function showRules(rows) {
    state.rules = rows;
    if (state.editing && !rows.some((rule) => rule.row === state.editing)) state.editing = 0;
    const body = byId('rule-rows');
    const made = document.createDocumentFragment();
    for (const rule of rows) {
      const row = element('tr');
      row.id = 'rule-' + rule.row;
      if (rule.off) row.classList.add('off');
      if (rule.shadowedBy) row.classList.add('shadowed');
      row.appendChild(element('td', rule.row));
      if (state.editing === rule.row) {
        for (const [field, value] of [['specified', rule.specified], ['target', rule.target]]) {
          const cell = element('td');
          const input = element('input');
          input.type = 'text';
          input.id = 'edit-' + field + '-' + rule.row;
          input.value = value;
          cell.appendChild(input);
          row.appendChild(cell);
        }
      } else {
        row.appendChild(element('td', rule.specified, 'url'));
        row.appendChild(element('td', rule.target, 'url'));
      }
      let note = rule.off ? '已停用' : '启用';
      if (rule.shadowedBy) note += '；被第 ' + rule.shadowedBy + ' 行遮住，不会生效';
      row.appendChild(element('td', note, 'note'));
      const actions = element('td');
      if (state.editing === rule.row) {
        actions.append(ruleButton('保存', 'save', rule.row), ruleButton('取消', 'cancel', rule.row));
      } else {
        actions.append(ruleButton('编辑', 'edit', rule.row), ruleButton('上移', 'up', rule.row),
          ruleButton('下移', 'down', rule.row), ruleButton(rule.off ? '启用' : '停用', rule.off ? 'on' : 'off', rule.row, 'switch'),
          ruleButton('删除', 'delete', rule.row));
      }
      row.appendChild(actions);
      made.appendChild(row);
    }
    body.replaceChildren(made);
    // The list of requests names rows too.
    renderRequests();
  }

  function showLog(answer) {
    const log = byId('rule-log');
    log.replaceChildren();
    for (const line of answer.log || []) log.appendChild(element('li', line));
    if (answer.why) log.appendChild(element('li', answer.why));
    if (answer.rules) showRules(answer.rules.rows);
  }

  async function loadRules() {
    const answer = await apiJson('GET', '/api/rules');
    if (answer.rows) showRules(answer.rows);
  }

  byId('rule-rows').addEventListener('click', async (event) => {
    const button = event.target.closest('button');
    if (!button) return;
    const row = Number(button.dataset.row);
    const rule = state.rules.find((candidate) => candidate.row === row);
    if (!rule) return;
    const was = { specified: rule.specified, target: rule.target };
    const action = button.dataset.action;
    if (action === 'edit') { state.editing = row; showRules(state.rules); return; }
    if (action === 'cancel') { state.editing = 0; showRules(state.rules); return; }
    if (action === 'delete' && !window.confirm('删除第 ' + row + ' 行的规则 ' + rule.specified + ' ？')) return;
    let body = { was };
    let command = action;
    if (action === 'save') {
      command = 'edit';
      body = { was, specified: byId('edit-specified-' + row).value, target: byId('edit-target-' + row).value };
    }
    const answer = await apiJson('POST', '/api/rules/' + row + '/' + command, body);
    if (answer.ok && action === 'save') state.editing = 0;
    if (answer.httpStatus === 409) state.editing = 0;
    showLog(answer);
  });

  byId('add-rule').addEventListener('click', async () => {
    const answer = await apiJson('POST', '/api/rules',
      { specified: byId('add-specified').value, target: byId('add-target').value });
    if (answer.ok) { byId('add-specified').value = ''; byId('add-target').value = ''; }
    showLog(answer);
  });

  async function runTest() {
    const url = byId('test-url').value.trim();
    const result = byId('test-result');
    result.replaceChildren();
    if (!url) return;
    const answer = await apiJson('GET', '/api/test?url=' + encodeURIComponent(url));
    const rule = state.rules.find((candidate) => candidate.row === answer.row);
    if (answer.row) {
      const taken = element('p', '第 ' + answer.row + ' 行接管它' + (rule ? '（' + rule.specified + '）' : '') + '，' +
        (answer.destination ? '发往 ' + answer.destination : '但改写后的地址离开了目标的服务器，按原地址发出'), 'taken');
      taken.id = 'test-taken';
      result.appendChild(taken);
    } else {
      const none = element('p', '没有哪一行接管它：请求按原地址发出', 'none');
      none.id = 'test-taken';
      result.appendChild(none);
    }
    if (answer.nearMisses && answer.nearMisses.length) {
      result.appendChild(element('p', '差一点接管它的行：'));
      const list = element('ul');
      list.id = 'test-near-misses';
      for (const miss of answer.nearMisses) {
        const item = element('li', '第 ' + miss.row + ' 行：' + miss.why);
        item.dataset.row = miss.row;
        list.appendChild(item);
      }
      result.appendChild(list);
    }
  }
  byId('test-run').addEventListener('click', runTest);
  byId('test-url').addEventListener('keydown', (event) => { if (event.key === 'Enter') runTest(); });

  byId('export-ini').addEventListener('click', () => download('/api/rules/export?format=ini', 'p.ini'));
  byId('export-json').addEventListener('click', () => download('/api/rules/export?format=json', 'rules.json'));

  function importFormat() {
    const file = byId('import-file').files[0];
    return file && /\.json$/i.test(file.name) ? 'json' : 'ini';
  }

  function showPlan(plan) {
    byId('import-preview').hidden = false;
    const add = byId('import-add');
    const refused = byId('import-refused');
    add.replaceChildren();
    refused.replaceChildren();
    for (const rule of plan.add || []) {
      add.appendChild(element('li', rule.specified + ' ---- ' + rule.target + (rule.off ? '（停用）' : '')));
    }
    for (const refusal of plan.refused || []) refused.appendChild(element('li', refusal.text + '：' + refusal.why));
    byId('import-summary').textContent = plan.readable
      ? '将添加 ' + (plan.add || []).length + ' 条，不导入 ' + (plan.refused || []).length + ' 条。确认之前什么都不会改。'
      : '无法读取这个文件：' + (plan.why || '');
    state.importDigest = plan.digest || '';
    byId('import-apply').disabled = !plan.readable || !(plan.add || []).length;
  }

  byId('import-file').addEventListener('change', async () => {
    const file = byId('import-file').files[0];
    if (!file) return;
    state.importFile = await file.arrayBuffer();
    showPlan(await apiJson('POST', '/api/rules/import/preview?format=' + importFormat(), state.importFile,
      'application/octet-stream'));
  });
  byId('import-apply').addEventListener('click', async () => {
    const answer = await apiJson('POST', '/api/rules/import/apply?format=' + importFormat() + '&digest=' +
      encodeURIComponent(state.importDigest), state.importFile, 'application/octet-stream');
    if (answer.httpStatus === 409) {
      say(answer.why);
      showPlan(answer);
      return;
    }
    byId('import-preview').hidden = true;
    byId('import-file').value = '';
    showLog(answer);
  });
  byId('import-cancel').addEventListener('click', () => {
    byId('import-preview').hidden = true;
    byId('import-file').value = '';
  });

  poll();
})();
