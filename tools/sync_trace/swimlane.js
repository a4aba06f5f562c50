(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('trace-data').textContent);
  var box = document.getElementById('timeline');
  var card = document.getElementById('card');
  var LABEL = 170, LANE = 30, GAP = 8, HEAD = 22, RULER = 24;
  var width = Math.max(600, box.clientWidth || 1100);
  var useCanvas = data.waits.length + data.releases.length > CANVAS_ABOVE;
  // The whole run, from its first blocked interval or release on (the program's start-up
  // before that shows nothing); a link's #view=FROM-TO (in microseconds) opens that window.
  var first = data.end;
  data.waits.forEach(function (w) { first = Math.min(first, w[2]); });
  data.releases.forEach(function (r) { first = Math.min(first, r[2]); });
  var whole = {from: Math.max(0, first - (data.end - first) * 0.02), to: Math.max(data.end, 0.001)};
  var view = {from: whole.from, to: whole.to};
  var asked = /^#view=([0-9.]+)-([0-9.]+)$/.exec(location.hash);
  if (asked && +asked[2] > +asked[1]) view = {from: +asked[1], to: +asked[2]};
  var highlighted = -1;
  // Lanes: one per shown thread, grouped by process in the order the processes started.
  var lanes = [], laneOf = {}, rows = [], y = RULER;
  data.processes.forEach(function (p, pi) {
    if (!p.shown) return;  // it only exec'd: its lanes are the image it became's
    rows.push({kind: 'process', name: p.name, y: y});
    y += HEAD;
    data.threads.forEach(function (t, ti) {
      if (t.process !== pi || !t.shown) return;
      laneOf[ti] = lanes.length;
      lanes.push({thread: ti, y: y});
      rows.push({kind: 'lane', name: t.name, y: y, thread: ti});
      y += LANE;
    });
    y += GAP;
  });
  var height = y + 4;
  function x(t) { return LABEL + (t - view.from) / (view.to - view.from) * (width - LABEL - 10); }
  function timeAt(px) { return view.from + (px - LABEL) / (width - LABEL - 10) * (view.to - view.from); }
  var NS = 'http://www.w3.org/2000/svg';
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function text(parent, x0, y0, value, cls) {
    var t = el('text', {x: x0, y: y0}, parent);
    if (cls) t.setAttribute('class', cls);
    t.textContent = value;
    return t;
  }
  function niceStep(span) {
    var raw = span / 8, m = Math.pow(10, Math.floor(Math.log10(raw)));
    return [1, 2, 5, 10].map(function (f) { return f * m; }).find(function (s) { return s >= raw; });
  }
  function label(t) {
    if (Math.abs(view.to - view.from) >= 2000) return (t / 1000).toFixed(2) + ' ms';
    return t.toFixed(1) + ' \u00b5s';
  }
  var svg, rectsG, arrowsG, rulerG, labelsG, canvas;
  function build() {
    box.textContent = '';
    svg = el('svg', {width: width, height: height, role: 'img',
                     'aria-label': 'swimlanes of ' + lanes.length + ' threads'}, box);
    rulerG = el('g', {'class': 'ruler'}, svg);
    rows.forEach(function (r) {
      if (r.kind === 'process') {
        var g = el('g', {'class': 'process'}, svg);
        text(g, 4, r.y + 15, r.name);
      } else {
        var lane = el('g', {'class': 'lane', 'data-thread': r.thread}, svg);
        el('rect', {'class': 'track', x: LABEL, y: r.y + 3, width: width - LABEL - 10, height: LANE - 6}, lane);
        text(lane, 8, r.y + 17, r.name);
      }
    });
    if (useCanvas) {
      var fo = el('foreignObject', {x: 0, y: 0, width: width, height: height}, svg);
      canvas = document.createElement('canvas');
      canvas.width = width; canvas.height = height;
      canvas.style.position = 'absolute'; canvas.style.left = '0'; canvas.style.top = '0';
      box.appendChild(canvas);
      fo.remove();
    } else {
      var clip = el('clipPath', {id: 'plot'}, el('defs', {}, svg));
      el('rect', {x: LABEL, y: 0, width: width - LABEL - 10, height: height}, clip);
      rectsG = el('g', {'class': 'waits', 'clip-path': 'url(#plot)'}, svg);
      data.waits.forEach(function (w, i) {
        if (laneOf[w[0]] === undefined) return;
        var r = el('rect', {'class': 'wait k' + w[1] + (w[8] ? ' injected' : ''), 'data-wait': i,
                            'data-object': w[4], height: LANE - 10}, rectsG);
        r.setAttribute('y', lanes[laneOf[w[0]]].y + 5);
      });
      // Each interval's object, written inside it where it is wide enough.
      labelsG = el('g', {'class': 'labels', 'clip-path': 'url(#plot)'}, svg);
      data.waits.forEach(function (w, i) {
        if (laneOf[w[0]] === undefined || data.objects[w[4]] === undefined) return;
        var t = text(labelsG, 0, lanes[laneOf[w[0]]].y + LANE / 2 + 4, data.objects[w[4]], 'label');
        t.setAttribute('data-wait', i);
      });
      data.releases.forEach(function (rel, i) {
        if (laneOf[rel[0]] === undefined) return;
        var r = el('rect', {'class': 'release', 'data-release': i, 'data-object': rel[3],
                            width: 2, height: LANE - 6}, rectsG);
        r.setAttribute('y', lanes[laneOf[rel[0]]].y + 3);
      });
      data.preemptions.forEach(function (p, i) {
        if (laneOf[p[0]] === undefined) return;
        var r = el('rect', {'class': 'preemption', 'data-preemption': i, width: 4,
                            height: LANE}, rectsG);
        r.setAttribute('y', lanes[laneOf[p[0]]].y);
      });
      data.crashes.forEach(function (c, i) {
        if (laneOf[c[0]] === undefined) return;
        var r = el('rect', {'class': 'crash', 'data-crash': i, width: 6, height: LANE}, rectsG);
        r.setAttribute('y', lanes[laneOf[c[0]]].y);
      });
      arrowsG = el('g', {'class': 'arrows', 'clip-path': 'url(#plot)'}, svg);
      var defs = el('defs', {}, svg);
      var marker = el('marker', {id: 'head', viewBox: '0 0 8 8', refX: 7, refY: 4,
                                 markerWidth: 6, markerHeight: 6, orient: 'auto'}, defs);
      el('path', {d: 'M0,0 L8,4 L0,8 z', 'class': 'head'}, marker).style.fill = 'var(--arrow)';
      data.waits.forEach(function (w, i) {
        if (w[7] < 0) return;
        var rel = data.releases[w[7]];
        if (laneOf[w[0]] === undefined || laneOf[rel[0]] === undefined) return;
        el('path', {'class': 'arrow', 'data-wait': i, 'marker-end': 'url(#head)'}, arrowsG);
      });
    }
    var arrows = data.waits.filter(function (w) { return w[7] >= 0; }).length;
    box.setAttribute('data-mode', useCanvas ? 'canvas' : 'svg');
    box.setAttribute('data-lanes', lanes.length);
    box.setAttribute('data-arrows', arrows);
    draw();
  }
  function visible(a, b) { return b >= view.from && a <= view.to; }
  function laneY(thread) { return lanes[laneOf[thread]].y; }
  function draw() {
    rulerG.textContent = '';
    var step = niceStep(view.to - view.from);
    for (var t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
      el('line', {x1: x(t), x2: x(t), y1: RULER - 6, y2: height}, rulerG);
      text(rulerG, x(t) + 2, 14, label(t));
    }
    if (useCanvas) {
      box.setAttribute('data-view', view.from.toFixed(3) + '-' + view.to.toFixed(3));
      drawCanvas();
      return;
    }
    var left = LABEL, right = width - 10;
    Array.prototype.forEach.call(rectsG.children, function (r) {
      var i, a, b;
      if (r.hasAttribute('data-wait')) {
        var w = data.waits[+r.getAttribute('data-wait')]; a = w[2]; b = w[3];
      } else if (r.hasAttribute('data-preemption')) {
        a = b = data.preemptions[+r.getAttribute('data-preemption')][1];
      } else if (r.hasAttribute('data-crash')) {
        a = b = data.crashes[+r.getAttribute('data-crash')][1];
      } else {
        var rel = data.releases[+r.getAttribute('data-release')]; a = b = rel[2];
      }
      var show = visible(a, b);
      r.style.display = show ? '' : 'none';
      if (!show) return;
      var x0 = Math.max(left, x(a)), x1 = Math.min(right, x(b));
      r.setAttribute('x', x0);
      if (r.hasAttribute('data-wait')) r.setAttribute('width', Math.max(1, x1 - x0));
    });
    Array.prototype.forEach.call(labelsG.children, function (t) {
      var w = data.waits[+t.getAttribute('data-wait')];
      var x0 = Math.max(left, x(w[2])), x1 = Math.min(right, x(w[3]));
      var fits = visible(w[2], w[3]) && x1 - x0 > t.textContent.length * 6.6 + 8;
      t.style.display = fits ? '' : 'none';
      if (fits) t.setAttribute('x', x0 + 4);
    });
    Array.prototype.forEach.call(arrowsG.children, function (p) {
      var w = data.waits[+p.getAttribute('data-wait')], rel = data.releases[w[7]];
      var show = visible(Math.min(rel[2], w[3]), Math.max(rel[2], w[3]));
      p.style.display = show ? '' : 'none';
      if (!show) return;
      var x0 = x(rel[2]), y0 = laneY(rel[0]) + LANE / 2, x1 = x(w[3]), y1 = laneY(w[0]) + LANE / 2;
      p.setAttribute('d', 'M' + x0 + ',' + y0 + ' C' + (x0 + 20) + ',' + y0 + ' ' + (x1 - 20) + ',' + y1 + ' ' + x1 + ',' + y1);
    });
    box.setAttribute('data-view', view.from.toFixed(3) + '-' + view.to.toFixed(3));
    applyHighlight();
  }
  function cssColor(name) { return getComputedStyle(document.documentElement).getPropertyValue(name); }
  function drawCanvas() {
    var ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, width, height);
    var colors = ['--mutex', '--condition', '--barrier', '--join', '--rwlock', '--semaphore', '--futex', '--spin', '--once'].map(cssColor);
    var marked = cssColor('--highlight');
    // Level of detail: per lane and colour, intervals closer than a pixel merge into one run.
    var runs = {};
    function paint(run) {
      ctx.globalAlpha = run.dim ? 0.18 : 1;
      ctx.fillStyle = run.color;
      ctx.fillRect(run.x0, run.y + 5, Math.max(1, run.x1 - run.x0), LANE - 10);
    }
    data.waits.forEach(function (w) {
      if (laneOf[w[0]] === undefined || !visible(w[2], w[3])) return;
      var x0 = Math.max(LABEL, x(w[2])), x1 = Math.min(width - 10, x(w[3]));
      var mine = highlighted >= 0 && w[4] === highlighted;
      var dim = highlighted >= 0 && !mine;
      var key = w[0] + ':' + w[1] + ':' + mine, run = runs[key];
      if (run && x0 - run.x1 < 1) { run.x1 = Math.max(run.x1, x1); return; }
      if (run) paint(run);
      runs[key] = {x0: x0, x1: x1, y: laneY(w[0]), color: mine ? marked : colors[w[1]], dim: dim};
    });
    for (var k in runs) paint(runs[k]);
    ctx.globalAlpha = 1;
    ctx.fillStyle = cssColor('--arrow');
    data.preemptions.forEach(function (p) {
      if (laneOf[p[0]] === undefined || !visible(p[1], p[1])) return;
      ctx.fillRect(x(p[1]) - 2, laneY(p[0]), 4, LANE);
    });
    ctx.fillStyle = cssColor('--crash');
    data.crashes.forEach(function (c) {
      if (laneOf[c[0]] === undefined || !visible(c[1], c[1])) return;
      ctx.fillRect(x(c[1]) - 3, laneY(c[0]), 6, LANE);
    });
    // Arrows: at most one per pair of lanes and four pixels of their end, so a zoomed-out view
    // shows where wakes happen without painting every one.
    ctx.strokeStyle = cssColor('--arrow');
    var seen = {}, lines = [];
    data.waits.forEach(function (w) {
      if (w[7] < 0) return;
      var rel = data.releases[w[7]];
      if (laneOf[w[0]] === undefined || laneOf[rel[0]] === undefined) return;
      if (!visible(rel[2], rel[2]) || !visible(w[3], w[3])) return;
      var x1 = x(w[3]), key = laneOf[rel[0]] + ':' + laneOf[w[0]] + ':' + Math.round(x1 / 4);
      if (seen[key]) return;
      seen[key] = true;
      lines.push([x(rel[2]), laneY(rel[0]) + LANE / 2, x1, laneY(w[0]) + LANE / 2]);
    });
    // The denser the arrows, the fainter each, so that the lanes stay readable beneath.
    ctx.globalAlpha = Math.max(0.08, Math.min(0.7, 150 / Math.max(1, lines.length)));
    ctx.beginPath();
    lines.forEach(function (l) { ctx.moveTo(l[0], l[1]); ctx.lineTo(l[2], l[3]); });
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
  // The interval under a point of the canvas: the shortest wait of that lane that holds its time.
  function waitAt(px, py) {
    var lane = -1;
    lanes.forEach(function (l, i) { if (py >= l.y && py < l.y + LANE) lane = i; });
    if (lane < 0 || px < LABEL) return -1;
    var t = timeAt(px), slack = (view.to - view.from) / (width - LABEL - 10) * 2, best = -1;
    data.waits.forEach(function (w, i) {
      if (laneOf[w[0]] !== lane || w[2] > t + slack || w[3] < t - slack) return;
      if (best < 0 || w[3] - w[2] < data.waits[best][3] - data.waits[best][2]) best = i;
    });
    return best;
  }
  function applyHighlight() {
    if (useCanvas) { drawCanvas(); return; }
    Array.prototype.forEach.call(rectsG.children, function (r) {
      var o = +r.getAttribute('data-object');
      r.classList.toggle('dim', highlighted >= 0 && o !== highlighted);
      r.classList.toggle('highlight', highlighted >= 0 && o === highlighted);
    });
  }
  function zoom(from, to) {
    if (!(to > from)) return;
    view.from = from; view.to = to;
    draw();
  }
  function zoomBy(factor, at) {
    var a = at - (at - view.from) * factor, b = at + (view.to - at) * factor;
    zoom(Math.max(-data.end, a), Math.min(2 * data.end + 1, b));
  }
  function pan(fraction) {
    var d = (view.to - view.from) * fraction;
    zoom(view.from + d, view.to + d);
  }
  box.addEventListener('wheel', function (e) {
    e.preventDefault();
    var rect = box.getBoundingClientRect();
    zoomBy(e.deltaY < 0 ? 0.8 : 1.25, timeAt(e.clientX - rect.left));
  }, {passive: false});
  var dragFrom = null;
  box.addEventListener('mousedown', function (e) { dragFrom = {x: e.clientX, from: view.from, to: view.to}; box.classList.add('dragging'); });
  window.addEventListener('mouseup', function () { dragFrom = null; box.classList.remove('dragging'); });
  window.addEventListener('mousemove', function (e) {
    if (dragFrom) {
      var dt = (e.clientX - dragFrom.x) / (width - LABEL - 10) * (dragFrom.to - dragFrom.from);
      zoom(dragFrom.from - dt, dragFrom.to - dt);
    }
  });
  document.addEventListener('keydown', function (e) {
    var middle = (view.from + view.to) / 2;
    if (e.key === '+' || e.key === '=') zoomBy(0.8, middle);
    else if (e.key === '-') zoomBy(1.25, middle);
    else if (e.key === 'ArrowLeft') pan(-0.2);
    else if (e.key === 'ArrowRight') pan(0.2);
    else if (e.key === '0') zoom(whole.from, whole.to);
  });
  function show(e, lines) {
    card.textContent = '';
    lines.forEach(function (l, i) {
      var d = document.createElement('div');
      if (i === 0) d.style.fontWeight = 'bold';
      d.textContent = l;
      card.appendChild(d);
    });
    var rect = box.getBoundingClientRect();
    card.style.left = (e.clientX - rect.left + 12) + 'px';
    card.style.top = (e.clientY - rect.top + 12) + 'px';
    card.hidden = false;
  }
  // The wait under the pointer: its element, or on a canvas, the hit test.
  function waitUnder(e) {
    var t = e.target;
    if (useCanvas) {
      var rect = box.getBoundingClientRect();
      return waitAt(e.clientX - rect.left, e.clientY - rect.top);
    }
    return t.hasAttribute && t.hasAttribute('data-wait') && t.tagName === 'rect' ? +t.getAttribute('data-wait') : -1;
  }
  box.addEventListener('mousemove', function (e) {
    var t = e.target, under = waitUnder(e);
    if (under >= 0) {
      var w = data.waits[under];
      var lines = [data.objects[w[4]] !== undefined ? data.objects[w[4]] : 'object',
                   ['mutex', 'condition', 'barrier', 'join', 'rwlock', 'semaphore', 'futex', 'spin', 'once'][w[1]] + ' wait of ' +
                     ((w[3] - w[2]) >= 1000 ? ((w[3] - w[2]) / 1000).toFixed(3) + ' ms' : (w[3] - w[2]).toFixed(3) + ' \u00b5s') +
                     ', ' + w[6],
                   'at ' + data.sites[w[5]]];
      if (w[7] >= 0) {
        var rel = data.releases[w[7]];
        lines.push('released by ' + data.threads[rel[0]].name + ' (' + rel[1] + ') at ' + data.sites[rel[4]]);
      }
      show(e, lines);
    } else if (t.hasAttribute && t.hasAttribute('data-preemption')) {
      show(e, [data.preemptions[+t.getAttribute('data-preemption')][2]]);
    } else if (t.hasAttribute && t.hasAttribute('data-crash')) {
      show(e, [data.crashes[+t.getAttribute('data-crash')][2]]);
    } else if (t.hasAttribute && t.hasAttribute('data-release')) {
      var r = data.releases[+t.getAttribute('data-release')];
      show(e, [r[1], 'by ' + data.threads[r[0]].name + ' at ' + data.sites[r[4]]]);
    } else {
      card.hidden = true;
    }
  });
  box.addEventListener('click', function (e) {
    var t = e.target, under = useCanvas ? waitUnder(e) : -1;
    var o = under >= 0 ? data.waits[under][4]
          : t.hasAttribute && t.hasAttribute('data-object') ? +t.getAttribute('data-object') : -1;
    highlighted = o === highlighted ? -1 : o;
    applyHighlight();
  });
  window.swimlane = {
    zoom: zoom,
    view: function () { return {from: view.from, to: view.to}; },
    counts: function () {
      return {lanes: lanes.length, waits: data.waits.length, releases: data.releases.length,
              preemptions: data.preemptions.length, crashes: data.crashes.length,
              arrows: data.waits.filter(function (w) { return w[7] >= 0; }).length,
              canvas: useCanvas};
    },
    highlight: function (object) { highlighted = object; applyHighlight(); }
  };
  build();
})();
