(function () {
  'use strict';
  var table = document.getElementById('files');
  var filters = document.getElementById('filters');
  filters.hidden = false;
  var boxes = filters.querySelectorAll('input');
  function apply() {
    var shown = {};
    boxes.forEach(function (box) { shown[box.value] = box.checked; });
    document.querySelectorAll('[data-status]').forEach(function (node) {
      node.hidden = !shown[node.getAttribute('data-status')];
    });
  }
  var wanted = /^#status=([A-Z,]+)$/.exec(location.hash);
  if (wanted) {
    var list = wanted[1].split(',');
    boxes.forEach(function (box) { box.checked = list.indexOf(box.value) >= 0; });
  }
  boxes.forEach(function (box) { box.addEventListener('change', apply); });
  apply();
  table.querySelectorAll('th').forEach(function (th, column) {
    th.querySelector('button').addEventListener('click', function () {
      var ascending = th.getAttribute('aria-sort') !== 'ascending';
      table.querySelectorAll('th').forEach(function (other) { other.setAttribute('aria-sort', 'none'); });
      th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[column].getAttribute('data-value'), y = b.cells[column].getAttribute('data-value');
        var order = isNaN(x) || isNaN(y) ? x.localeCompare(y) : x - y;
        return ascending ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
})();
