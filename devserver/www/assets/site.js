// Behaviour of the demo web system: made-up customer records and the requests to quor's local listener.
(function () {
  "use strict";

  // Numbers the fake server knows (city and carrier as its number check answers) and how the demo's
  // outside world treats them; any other number gets a made-up record.
  var KNOWN = {
    "13800138000": { city: "北京", isp: "联通", note: "接通后客户约 25 秒后挂机" },
    "13911112222": { city: "上海", isp: "移动", note: "外地号码，拨号前加 0" },
    "18912345678": { city: "广州", isp: "电信", note: "尾号 8：振铃约 12 秒后接听" },
    "01062345678": { city: "北京", isp: "电信", note: "固定电话" },
    "13500000000": { city: "深圳", isp: "移动", note: "已列入黑名单，服务端禁止呼出", blocked: true },
    "4001234567": { city: "全国", isp: "", note: "400 号码，服务端禁止呼出", blocked: true },
    "13600000004": { city: "", isp: "", note: "尾号 4：对方忙（486）" },
    "13600000009": { city: "", isp: "", note: "尾号 9：一直振铃无人接听" }
  };
  var HOME_NUMBERS = ["13800138000", "13911112222", "18912345678", "01062345678", "13600000004",
                      "13600000009", "13500000000", "4001234567"];

  var SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗".split("");
  var GIVEN_MEN = ["伟", "强", "磊", "军", "洋", "勇", "杰", "涛", "明", "超", "建华", "志强", "晓东", "国栋"];
  var GIVEN_WOMEN = ["芳", "娜", "敏", "静", "丽", "艳", "娟", "秀英", "桂英", "海燕", "春梅", "雪梅"];
  var CITIES = ["北京", "上海", "广州", "深圳", "杭州", "南京", "成都", "武汉", "西安", "重庆", "天津", "苏州"];
  var LEVELS = ["普通客户", "银卡会员", "金卡会员", "钻石会员"];
  var PRODUCTS = [
    { name: "家用净水器 A3", price: 1299 }, { name: "空气净化器 P5", price: 2199 },
    { name: "智能电饭煲 R2", price: 499 }, { name: "扫地机器人 S8", price: 2899 },
    { name: "滤芯套装（一年装）", price: 368 }, { name: "延保服务两年", price: 199 }
  ];
  var ORDER_STATES = ["已签收", "已发货", "已完成", "退换货处理中"];
  var SERVICES = ["售后回访：满意", "咨询滤芯更换周期", "预约上门安装", "投诉配送延迟，已补偿优惠券",
                  "参加五月回访活动", "咨询以旧换新政策"];

  // FNV-1a over the number's text: the same number always gives the same customer.
  function hash(text, salt) {
    var h = 2166136261 ^ salt;
    for (var i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }
  function pick(list, text, salt) { return list[hash(text, salt) % list.length]; }
  function pad(n) { return n < 10 ? "0" + n : String(n); }
  function dateFor(text, salt) {
    var d = new Date(2024, 0, 1 + hash(text, salt) % 500);
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
  }

  function customerFor(phone) {
    var digits = String(phone || "");
    var known = KNOWN[digits] || {};
    var orders = [];
    for (var i = 0; i < 3; i++) {
      var product = pick(PRODUCTS, digits, 11 + i);
      var count = 1 + hash(digits, 21 + i) % 2;
      orders.push({
        id: "DD" + dateFor(digits, 31 + i).replace(/-/g, "") + String(1000 + hash(digits, 41 + i) % 9000),
        date: dateFor(digits, 31 + i), product: product.name, count: count,
        amount: (product.price * count).toFixed(2), state: pick(ORDER_STATES, digits, 51 + i)
      });
    }
    orders.sort(function (a, b) { return a.date < b.date ? 1 : -1; });
    var services = [];
    for (var j = 0; j < 3; j++) {
      services.push({ date: dateFor(digits, 61 + j), text: pick(SERVICES, digits, 71 + j) });
    }
    services.sort(function (a, b) { return a.date < b.date ? 1 : -1; });
    var man = hash(digits, 3) % 2 === 1;
    return {
      phone: digits,
      name: pick(SURNAMES, digits, 1) + pick(man ? GIVEN_MEN : GIVEN_WOMEN, digits, 2),
      gender: man ? "先生" : "女士",
      city: known.city !== undefined && known.city !== "" ? known.city : pick(CITIES, digits, 4),
      isp: known.isp || "",
      level: pick(LEVELS, digits, 5),
      since: dateFor(digits, 6),
      note: known.note || "",
      blocked: !!known.blocked,
      orders: orders,
      services: services
    };
  }

  function param(name) {
    var query = window.location.search.replace(/^\?/, "").split("&");
    for (var i = 0; i < query.length; i++) {
      var eq = query[i].indexOf("=");
      var key = eq < 0 ? query[i] : query[i].slice(0, eq);
      if (key === name) {
        try {
          return decodeURIComponent((eq < 0 ? "" : query[i].slice(eq + 1)).replace(/\+/g, " "));
        } catch (e) {
          return query[i].slice(eq + 1);
        }
      }
    }
    return "";
  }

  // Builds an element; text always goes in as text, never as markup.
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  function byId(id) { return document.getElementById(id); }
  function timeNow() {
    var d = new Date();
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  // ---- Home page: click-to-call and task start through the client's local listener ----

  var pending = null;  // the request waiting for its callback(...)

  function listenerPort() {
    var value = byId("listen-port").value.trim();
    return /^[0-9]{1,5}$/.test(value) ? value : "";
  }

  function addLog(label) {
    var list = byId("log");
    var empty = list.querySelector(".empty");
    if (empty) list.removeChild(empty);
    var item = el("li");
    item.appendChild(el("span", "time", timeNow()));
    item.appendChild(el("span", "what", label));
    var state = el("span", "wait", "等待客户端…");
    item.appendChild(state);
    list.insertBefore(item, list.firstChild);
    return state;
  }

  function settle(state, ok, text) {
    state.className = ok ? "ok" : "fail";
    state.textContent = text;
  }

  // The listener answers "callback({...})"; the answer belongs to the request still pending.
  window.callback = function (obj) {
    if (!pending) return;
    var request = pending;
    pending = null;
    window.clearTimeout(request.timer);
    var code = obj && typeof obj.code === "number" ? obj.code : -1;
    if (code === 0) settle(request.state, true, "已发送");
    else settle(request.state, false, (obj && obj.message) ? String(obj.message) : "错误 " + code);
    request.script.parentNode && request.script.parentNode.removeChild(request.script);
  };

  function sendCommand(path, label) {
    var port = listenerPort();
    var state = addLog(label);
    if (!port) {
      settle(state, false, "请先填写客户端端口");
      return;
    }
    if (pending) {
      settle(pending.state, false, "已被新的请求取代");
      window.clearTimeout(pending.timer);
    }
    var script = document.createElement("script");
    var request = { state: state, script: script, timer: 0 };
    request.timer = window.setTimeout(function () {
      if (pending === request) {
        pending = null;
        settle(state, false, "客户端无响应");
      }
    }, 15000);
    script.onerror = function () {
      if (pending === request) {
        pending = null;
        window.clearTimeout(request.timer);
        settle(state, false, "无法连接客户端（端口 " + port + "），请确认已登录");
      }
      script.parentNode && script.parentNode.removeChild(script);
    };
    pending = request;
    script.src = "http://127.0.0.1:" + port + path + (path.indexOf("?") < 0 ? "?" : "&") + "_=" + Date.now();
    document.body.appendChild(script);
  }

  function callNumber(phone) {
    phone = String(phone || "").trim();
    if (!/^[0-9*#+]{1,32}$/.test(phone)) {
      settle(addLog("拨打 " + phone), false, "号码格式不正确");
      return;
    }
    sendCommand("/call?phone=" + encodeURIComponent(phone), "拨打 " + phone);
  }

  function customerPageUrl(phone) {
    return "customer/customer/bomb_screen.html?phone=" + encodeURIComponent(phone) +
           "&token=" + encodeURIComponent(param("token"));
  }

  function initHome() {
    var port = param("listenPort");
    byId("listen-port").value = /^[0-9]{1,5}$/.test(port) ? port : "12000";
    byId("session").textContent = param("token") ? "已登录" : "未带登录令牌";

    var rows = byId("customers");
    HOME_NUMBERS.forEach(function (phone) {
      var c = customerFor(phone);
      var row = el("tr");
      row.appendChild(el("td", "", c.name + c.gender));
      row.appendChild(el("td", "mono", phone));
      row.appendChild(el("td", "", (c.city + " " + c.isp).trim()));
      row.appendChild(el("td", "note", c.note));
      var actions = el("td");
      var call = el("button", "", "拨打");
      call.type = "button";
      call.addEventListener("click", function () { callNumber(phone); });
      actions.appendChild(call);
      actions.appendChild(document.createTextNode(" "));
      var page = el("a", "", "客户页");
      page.href = customerPageUrl(phone);
      page.target = "_blank";
      actions.appendChild(page);
      row.appendChild(actions);
      rows.appendChild(row);
    });

    var dialInput = byId("dial-number");
    byId("dial-form").addEventListener("submit", function (event) {
      event.preventDefault();
      callNumber(dialInput.value);
    });
    byId("start-task").addEventListener("click", function () {
      sendCommand("/calltask?id=17", "开始任务 17（五月回访）");
    });
  }

  // ---- Customer page (screen pop) ----

  function initCustomer() {
    var phone = param("phone");
    var c = customerFor(phone);
    document.title = "客户信息 - " + (phone || "未知号码");

    byId("avatar").textContent = c.name.charAt(0);
    byId("name").textContent = c.name + c.gender;
    byId("phone").textContent = phone || "（无号码）";
    var tags = byId("tags");
    tags.appendChild(el("span", "tag", c.level));
    if (c.isp) tags.appendChild(el("span", "tag", c.isp));
    if (c.blocked) tags.appendChild(el("span", "tag warn", "禁止呼出"));
    if (!param("token")) tags.appendChild(el("span", "tag warn", "未带登录令牌"));

    var fields = [["所在城市", c.city], ["客户等级", c.level], ["注册日期", c.since],
                  ["最近下单", c.orders[0].date], ["最近订单", c.orders[0].product],
                  ["订单状态", c.orders[0].state]];
    var list = byId("fields");
    fields.forEach(function (f) {
      list.appendChild(el("dt", "", f[0]));
      list.appendChild(el("dd", "", f[1]));
    });
    if (c.note) byId("note").textContent = c.note;

    var orders = byId("orders");
    c.orders.forEach(function (o) {
      var row = el("tr");
      [o.id, o.date, o.product, "× " + o.count, "¥" + o.amount, o.state].forEach(function (v, i) {
        row.appendChild(el("td", i === 0 ? "mono" : "", v));
      });
      orders.appendChild(row);
    });

    var timeline = byId("services");
    c.services.forEach(function (s) {
      var item = el("li");
      item.appendChild(el("div", "when", s.date));
      item.appendChild(el("div", "", s.text));
      timeline.appendChild(item);
    });

    byId("save-remark").addEventListener("click", function () {
      byId("saved").textContent = "已保存 " + timeNow();
    });
  }

  window.quorDemo = { customerFor: customerFor, initHome: initHome, initCustomer: initCustomer };
})();
