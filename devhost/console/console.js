// The development host's web console: the chat plugin's public API and the host's event
// stream, nothing else. Every change arrives as an event and is drawn without a reload; text
// from the API only ever reaches the page as text, never as markup.
"use strict";

const API = "/arx-chat/v1";
const MAX_EVENTS = 60;
// A conversation's messages the console shows: as many as the plugin keeps by default, the
// newest, however many arrive while it is open.
const MAX_MESSAGES = 1000;

const state = {
  session: null,
  me: null,
  friends: new Map(),  // id text -> FriendResource
  groups: new Map(),   // id text -> GroupResource
  requests: new Map(), // id text -> FriendRequestResource
  blocked: new Map(),  // id text -> BlockedPlayerResource
  conversations: new Map(), // conversation id -> ConversationResource
  errors: new Map(),   // id text -> ErrorResource
  settings: null,
  selected: null,      // conversation id
  messages: [],        // of the selected conversation
  participants: [],    // of the selected room
  events: [],
};

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Calls ---------------------------------------------------------------------------------------

// Answers {ok, status, body}; failures are shown, never thrown.
async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    return { ok: false, status: 0, body: { message: "no answer: " + error.message } };
  }
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch (_) {
    parsed = text;
  }
  return { ok: response.ok, status: response.status, body: parsed };
}

// Changes the user asked for: the outcome goes to the notice line.
async function act(label, method, path, body) {
  const answer = await call(method, path, body);
  if (answer.ok) notice(label + ": done", true);
  else notice(label + ": " + answer.status + " " + ((answer.body && answer.body.message) || ""), false);
  return answer;
}

let noticeTimer = 0;
function notice(text, ok) {
  const box = $("notice");
  box.textContent = text;
  box.className = ok ? "ok" : "";
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { box.hidden = true; }, ok ? 2500 : 8000);
}

// The chat resources answer 409 while the session is not connected; the console then shows
// them empty, which is what they are.
async function load(path, apply) {
  const answer = await call("GET", API + path);
  if (answer.ok) apply(answer.body);
  return answer.ok;
}

function fill(map, list, key) {
  map.clear();
  for (const item of list || []) map.set(String(item[key || "id"]), item);
}

async function loadAll() {
  await load("/session", (s) => { state.session = s; });
  const connected = state.session && ["connected", "loaded"].includes(state.session.sessionState);
  if (!connected) {
    for (const map of [state.friends, state.groups, state.requests, state.blocked, state.conversations]) map.clear();
    render();
    return;
  }
  await Promise.all([
    load("/me", (me) => { state.me = me; }),
    load("/friends", (list) => fill(state.friends, list)),
    load("/friend-groups", (list) => fill(state.groups, list)),
    load("/friend-requests", (list) => fill(state.requests, list)),
    load("/blocked-players", (list) => fill(state.blocked, list)),
    load("/conversations", (list) => fill(state.conversations, list)),
    load("/errors", (list) => fill(state.errors, list)),
    load("/settings", (data) => { state.settings = data; }),
  ]);
  if (state.selected) await loadSelected();
  render();
}

async function loadSelected() {
  const id = state.selected;
  const path = "/conversations/" + encodeURIComponent(id);
  const conversation = state.conversations.get(id);
  await load(path + "/messages", (list) => { if (state.selected === id) state.messages = list || []; });
  if (conversation && conversation.type !== "chat") {
    await load(path + "/participants", (list) => { if (state.selected === id) state.participants = list || []; });
  } else {
    state.participants = [];
  }
}

// Events --------------------------------------------------------------------------------------

const EventType = { Create: "Create", Update: "Update", Delete: "Delete" };

function eventTypeName(type) {
  if (typeof type === "string") return type;
  return ["Create", "Update", "Delete"][type] || String(type);
}

let reloadWanted = false;
let renderWanted = false;

function scheduleRender() {
  if (renderWanted) return;
  renderWanted = true;
  requestAnimationFrame(() => {
    renderWanted = false;
    render();
  });
}

// Applies one change of the plugin's resources; collections whose shape the event does not
// carry whole are read again.
function applyEvent(event) {
  const type = eventTypeName(event.eventType);
  const data = event.data;
  const uri = event.uri || "";
  if (!uri.startsWith(API + "/")) return;
  const parts = uri.slice(API.length + 1).split("/").map(decodeURIComponent);
  const [kind, id, sub, subId] = parts;
  const put = (map) => {
    if (type === EventType.Delete) map.delete(id);
    else map.set(id, data);
  };
  switch (kind) {
    case "session": {
      const before = state.session && state.session.sessionState;
      state.session = data;
      if (data && data.sessionState !== before && ["loaded", "disconnected"].includes(data.sessionState)) {
        reloadWanted = true;
      }
      break;
    }
    case "me":
      state.me = data;
      break;
    case "friends":
      if (id === undefined) fill(state.friends, data);
      else put(state.friends);
      break;
    case "friend-groups":
      if (id === undefined) fill(state.groups, data);
      else put(state.groups);
      break;
    case "friend-requests":
      if (id === undefined) fill(state.requests, data);
      else put(state.requests);
      break;
    case "blocked-players":
      if (id === undefined) fill(state.blocked, data);
      else put(state.blocked);
      break;
    case "errors":
      if (id !== undefined) put(state.errors);
      break;
    case "settings":
      if (id === undefined) state.settings = data;
      else {
        state.settings = Object.assign({}, state.settings);
        if (type === EventType.Delete) delete state.settings[id];
        else state.settings[id] = data;
      }
      break;
    case "conversations":
      if (id === undefined) {
        fill(state.conversations, data);
      } else if (id === "active" || id === "notify") {
        // Nothing drawn for these.
      } else if (sub === undefined) {
        put(state.conversations);
        if (type === EventType.Delete && state.selected === id) select(null);
      } else if (id === state.selected && sub === "messages") {
        if (subId !== undefined && type === EventType.Create) {
          if (!state.messages.some((m) => m.id === data.id)) state.messages.push(data);
          if (state.messages.length > MAX_MESSAGES) {
            state.messages.splice(0, state.messages.length - MAX_MESSAGES);
          }
        } else if (subId === undefined) {
          state.messages = data || [];
        }
      } else if (id === state.selected && sub === "participants") {
        const key = String(subId);
        state.participants = state.participants.filter((p) => String(p.id) !== key);
        if (type !== EventType.Delete) state.participants.push(data);
      }
      break;
  }
}

function logEvent(event) {
  state.events.unshift(eventTypeName(event.eventType) + " " + event.uri);
  state.events.length = Math.min(state.events.length, MAX_EVENTS);
}

function connectEvents() {
  const stream = new EventSource("/devhost/events");
  const pill = $("stream");
  stream.onopen = () => {
    pill.dataset.state = "open";
    pill.textContent = "events: live";
    // Whatever changed while the stream was away is read anew.
    loadAll();
  };
  stream.onerror = () => {
    pill.dataset.state = "closed";
    pill.textContent = "events: reconnecting";
  };
  stream.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (_) {
      return;
    }
    // Each change comes under its resource's name and under the catch-all one; one will do.
    if (event.source !== "plugin" || event.name !== "OnJsonApiEvent") return;
    logEvent(event);
    applyEvent(event);
    if (reloadWanted) {
      reloadWanted = false;
      loadAll();
    } else {
      scheduleRender();
    }
  };
}

// Drawing -------------------------------------------------------------------------------------

function friendName(id) {
  const key = String(id);
  if (state.me && String(state.me.id) === key) return state.me.name;
  const friend = state.friends.get(key);
  if (friend) return friend.name;
  const participant = state.participants.find((p) => String(p.id) === key);
  return participant ? participant.name : "#" + key;
}

function gameText(arx) {
  if (!arx) return "";
  const parts = [];
  if (arx.gameStatus) parts.push(arx.gameStatus);
  if (arx.gameQueueType && arx.gameQueueType !== "NONE") parts.push(arx.gameQueueType);
  if (arx.skinname) parts.push(arx.skinname);
  return parts.join(" · ");
}

function render() {
  renderHeader();
  renderMe();
  renderFriends();
  renderRequests();
  renderBlocked();
  renderConversations();
  renderMessages();
  renderSide();
}

function renderHeader() {
  const pill = $("session");
  const s = state.session ? state.session.sessionState : "unknown";
  pill.dataset.state = s;
  pill.textContent = "session: " + s;
}

function renderMe() {
  const me = state.me;
  $("me-name").textContent = me ? me.name || "(no name)" : "…";
  $("me-id").textContent = me ? "#" + me.id : "";
  $("me-dot").dataset.availability = me ? me.availability : "offline";
  $("me-game").textContent = me ? gameText(me.arx) : "";
  // The fields follow the record unless the user is editing them.
  const status = $("me-status");
  if (me && document.activeElement !== status && !status.dataset.dirty) status.value = me.statusMessage || "";
  const availability = $("me-availability");
  if (me && document.activeElement !== availability && !availability.dataset.dirty) availability.value = me.availability;
}

function renderFriends() {
  const box = $("friends");
  box.replaceChildren();
  $("friend-count").textContent = String(state.friends.size);
  const byGroup = new Map();
  for (const friend of state.friends.values()) {
    const key = String(friend.displayGroupId);
    if (!byGroup.has(key)) byGroup.set(key, []);
    byGroup.get(key).push(friend);
  }
  const groups = [...state.groups.values()].sort((a, b) => b.priority - a.priority || a.name.localeCompare(b.name));
  for (const key of byGroup.keys()) {
    if (!state.groups.has(key)) groups.push({ id: Number(key), name: "group " + key, collapsed: false, isMetaGroup: false });
  }
  for (const group of groups) {
    const members = (byGroup.get(String(group.id)) || []).sort((a, b) => a.name.localeCompare(b.name));
    if (members.length === 0 && group.isMetaGroup) continue;
    const list = el("ul", { class: "list" });
    for (const friend of members) list.append(friendRow(friend));
    const title = (group.name === "**Default" ? "General" : group.name) + " (" + members.length + ")";
    box.append(el("div", { class: "group" + (group.collapsed ? " collapsed" : ""), dataset: { group: String(group.id) } },
      el("button", { type: "button", onclick: () => toggleGroup(group) }, title), list));
  }
}

function friendRow(friend) {
  const online = friend.availability && friend.availability !== "offline";
  const status = online ? friend.statusMessage : friend.lastSeenOnlineTimestamp ? "last seen " + friend.lastSeenOnlineTimestamp : "offline";
  return el("li", { class: "friend", dataset: { friend: String(friend.id) }, title: friend.note || "", onclick: () => openChat(friend) },
    el("span", { class: "dot", dataset: { availability: friend.availability || "offline" } }),
    el("span", { class: "grow" },
      el("span", { class: "name" }, friend.name), " ",
      el("span", { class: "status" }, status || ""),
      el("div", { class: "game" }, gameText(friend.arx))),
    el("button", { type: "button", title: "remove friend", onclick: (e) => { e.stopPropagation(); removeFriend(friend); } }, "✕"));
}

function renderRequests() {
  const list = $("requests");
  list.replaceChildren();
  for (const request of state.requests.values()) {
    const incoming = request.direction === "in" || request.direction === "both";
    list.append(el("li", { dataset: { request: String(request.id), direction: request.direction } },
      el("span", { class: "grow" }, request.name, " ", el("span", { class: "muted small" }, incoming ? "wants to be friends" : "asked")),
      incoming ? el("button", { type: "button", onclick: () => act("Accept " + request.name, "PUT", API + "/friend-requests/" + request.id, {}) }, "Accept") : null,
      el("button", { type: "button", onclick: () => act((incoming ? "Decline " : "Withdraw ") + request.name, "DELETE", API + "/friend-requests/" + request.id) },
        incoming ? "Decline" : "Withdraw")));
  }
  if (state.requests.size === 0) list.append(el("li", { class: "muted" }, "none"));
}

function renderBlocked() {
  const list = $("blocked");
  list.replaceChildren();
  for (const player of state.blocked.values()) {
    list.append(el("li", { dataset: { blocked: String(player.id) } },
      el("span", { class: "grow" }, player.name || "#" + player.id),
      el("button", { type: "button", onclick: () => act("Unblock " + player.name, "DELETE", API + "/blocked-players/" + player.id) }, "Unblock")));
  }
  if (state.blocked.size === 0) list.append(el("li", { class: "muted" }, "none"));
}

function conversationTitle(conversation) {
  if (conversation.type === "chat") return friendName(conversation.id);
  return conversation.name || conversation.id;
}

function renderConversations() {
  const list = $("conversations");
  list.replaceChildren();
  const sorted = [...state.conversations.values()].sort((a, b) =>
    ((b.lastMessage && b.lastMessage.timestamp) || "").localeCompare((a.lastMessage && a.lastMessage.timestamp) || ""));
  for (const conversation of sorted) {
    const last = conversation.lastMessage;
    list.append(el("li", {
      class: conversation.id === state.selected ? "active" : "",
      dataset: { conversation: conversation.id },
      onclick: () => select(conversation.id),
    },
      el("span", { class: "grow" },
        el("strong", {}, conversationTitle(conversation)), " ",
        el("span", { class: "muted small" }, conversation.type === "chat" ? "" : "room · ", last ? last.body : "")),
      conversation.isMuted ? el("span", { class: "muted small" }, "muted") : null,
      conversation.unreadMessageCount > 0 ? el("span", { class: "badge unread" }, String(conversation.unreadMessageCount)) : null));
  }
  if (state.conversations.size === 0) list.append(el("li", { class: "muted" }, "none"));
}

function renderMessages() {
  const conversation = state.selected ? state.conversations.get(state.selected) : null;
  $("conversation-title").textContent = conversation ? conversationTitle(conversation) + (conversation.type === "chat" ? "" : " (room)") : "No conversation open";
  const isRoom = !!conversation && conversation.type !== "chat";
  $("room-tools").hidden = !isRoom;
  $("participants").textContent = "Participants: " + (state.participants.map((p) => p.name).join(", ") || "none");
  if (isRoom) {
    const invite = $("invite-friend");
    const chosen = invite.value;
    invite.replaceChildren(...[...state.friends.values()].map((f) => el("option", { value: String(f.id) }, f.name)));
    if (chosen) invite.value = chosen;
  }
  $("send-text").disabled = !conversation;
  $("send-button").disabled = !conversation;
  const list = $("messages");
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.replaceChildren();
  if (!conversation) return;
  const own = state.me ? String(state.me.id) : "";
  for (const message of state.messages) {
    list.append(el("li", { class: (String(message.fromId) === own ? "own" : "") + (message.isHistorical ? " historical" : ""), dataset: { message: message.id } },
      el("span", { class: "from" }, friendName(message.fromId)),
      el("span", { class: "body" }, message.body),
      el("span", { class: "time" }, (message.timestamp || "").replace("T", " ").replace(/\.\d+Z$/, ""))));
  }
  if (atBottom) list.scrollTop = list.scrollHeight;
}

function renderSide() {
  const errors = $("errors");
  errors.replaceChildren();
  $("error-count").textContent = String(state.errors.size);
  for (const error of state.errors.values()) {
    errors.append(el("li", { dataset: { error: String(error.id) } },
      el("span", { class: "grow", title: error.text || "" }, error.code + " " + error.message + (error.from ? " (" + error.from + ")" : "")),
      el("button", { type: "button", onclick: () => act("Dismiss error", "DELETE", API + "/errors/" + error.id) }, "✕")));
  }
  if (state.errors.size === 0) errors.append(el("li", { class: "muted" }, "none"));
  $("settings").textContent = state.settings === null ? "" : JSON.stringify(state.settings, null, 2);
  const events = $("events");
  events.replaceChildren(...state.events.map((text) => el("li", {}, text)));
}

// Actions -------------------------------------------------------------------------------------

async function select(id) {
  state.selected = id;
  state.messages = [];
  state.participants = [];
  render();
  if (!id) return;
  // The open conversation is the active one: the plugin marks it read.
  await call("PUT", API + "/conversations/active", { id });
  await loadSelected();
  render();
}

async function openChat(friend) {
  const id = String(friend.id);
  if (!state.conversations.has(id)) {
    const answer = await act("Open chat with " + friend.name, "POST", API + "/conversations", { id, type: "chat" });
    if (!answer.ok) return;
    state.conversations.set(id, answer.body);
  }
  select(id);
}

function toggleGroup(group) {
  // The group keeps its flag in the settings; the change event redraws it.
  act((group.collapsed ? "Expand " : "Collapse ") + group.name, "PUT", API + "/friend-groups/" + group.id,
    Object.assign({}, group, { collapsed: !group.collapsed }));
}

function removeFriend(friend) {
  if (!window.confirm("Remove " + friend.name + " from your friends?")) return;
  act("Remove " + friend.name, "DELETE", API + "/friends/" + friend.id);
}

function wireForms() {
  for (const id of ["me-status", "me-availability"]) {
    $(id).addEventListener("input", (e) => { e.target.dataset.dirty = "1"; });
  }
  $("me-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const me = Object.assign({}, state.me || {}, {
      availability: $("me-availability").value,
      statusMessage: $("me-status").value,
    });
    const answer = await act("Set own presence", "PUT", API + "/me", me);
    if (answer.ok) {
      delete $("me-status").dataset.dirty;
      delete $("me-availability").dataset.dirty;
      if (answer.body && typeof answer.body === "object") state.me = answer.body;
      render();
    }
  });
  $("request-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = $("request-name").value.trim();
    if (!name) return;
    const answer = await act("Ask " + name, "POST", API + "/friend-requests", { name });
    if (answer.ok) $("request-name").value = "";
  });
  $("block-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const text = $("block-id").value.trim();
    if (!/^\d+$/.test(text)) {
      notice("Block: a player id is a number", false);
      return;
    }
    const answer = await act("Block #" + text, "POST", API + "/blocked-players", { id: Number(text) });
    if (answer.ok) $("block-id").value = "";
  });
  $("room-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const id = $("room-id").value.trim();
    if (!id) return;
    const answer = await act("Join " + id, "POST", API + "/conversations", { id, name: id, type: $("room-type").value });
    if (answer.ok) {
      $("room-id").value = "";
      state.conversations.set(id, answer.body);
      select(id);
    }
  });
  $("invite-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const friend = state.friends.get($("invite-friend").value);
    if (!friend || !state.selected) return;
    act("Invite " + friend.name, "POST", API + "/conversations/" + encodeURIComponent(state.selected) + "/participants",
      { id: friend.id, name: friend.name });
  });
  $("leave-room").addEventListener("click", async () => {
    if (!state.selected) return;
    const answer = await act("Leave " + state.selected, "DELETE", API + "/conversations/" + encodeURIComponent(state.selected));
    if (answer.ok) select(null);
  });
  $("send-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const input = $("send-text");
    const conversation = state.conversations.get(state.selected);
    if (!conversation || !input.value) return;
    const answer = await call("POST", API + "/conversations/" + encodeURIComponent(conversation.id) + "/messages",
      { type: conversation.type === "chat" ? "chat" : "groupchat", body: input.value });
    if (answer.ok) input.value = "";
    else notice("Send: " + answer.status + " " + ((answer.body && answer.body.message) || ""), false);
  });
}

wireForms();
render();
connectEvents();
