// A chosen file goes straight to the app's server, with the browser's own progress events
// (large tables take a while), and a tab that closes ends its session and removes its files.
(function () {
  function root() { return document.getElementById('app'); }
  function session() { const r = root(); return r ? r.dataset.session : null; }
  function set(id, props) {
    if (window.dash_clientside && window.dash_clientside.set_props) {
      window.dash_clientside.set_props(id, props);
    }
  }
  function size(n) {
    return n >= 1048576 ? (n / 1048576).toFixed(1) + ' MB' : Math.max(1, Math.round(n / 1024)) + ' KB';
  }
  function failed(message) {
    set('load-progress', {style: {display: 'none'}});
    set('load-status', {children: ''});
    set('load-error', {children: message});
  }

  function upload(file) {
    const r = root();
    if (!r || !file) { return; }
    const limit = Number(r.dataset.maxBytes);
    set('load-error', {children: ''});
    if (file.size > limit) {
      failed(file.name + ' is ' + size(file.size) + ', larger than this app\'s upload limit of ' + size(limit) +
             '; start the app with a larger --max-upload-mb, or give the file on the command line (kova app FILE)');
      return;
    }
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/kova/upload/' + encodeURIComponent(session()) + '?name=' + encodeURIComponent(file.name));
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable) { return; }
      set('load-progress', {value: String(e.loaded / e.total), style: {}});
      set('load-status', {children: 'Uploading ' + file.name + ': ' + Math.floor(100 * e.loaded / e.total) +
                                    ' % of ' + size(e.total)});
    };
    xhr.onload = function () {
      let reply = {};
      try { reply = JSON.parse(xhr.responseText); } catch (error) { reply = {}; }
      if (xhr.status === 200) {
        set('poll', {interval: 250});
        set('upload-event', {data: {name: file.name, at: Date.now()}});
      } else {
        failed(reply.error || ('The upload failed (' + xhr.status + ' ' + xhr.statusText + ').'));
      }
    };
    xhr.onerror = function () { failed('The upload of ' + file.name + ' failed: the app\'s server did not answer.'); };
    set('load-progress', {value: '0', style: {}});
    set('load-status', {children: 'Uploading ' + file.name + '…'});
    xhr.send(file);
  }

  // One file input for the page, outside the part that Dash draws, so that it is never redrawn.
  function fileInput() {
    let input = document.getElementById('file-input');
    if (!input) {
      input = document.createElement('input');
      input.type = 'file';
      input.id = 'file-input';
      input.className = 'file-input';
      document.body.appendChild(input);
    }
    return input;
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', fileInput);
  } else {
    fileInput();
  }
  document.addEventListener('click', function (e) {
    if (e.target && e.target.id === 'choose-file') {
      const input = fileInput(), r = root();
      if (r) { input.accept = r.dataset.accept; }
      input.click();
    }
  });
  document.addEventListener('change', function (e) {
    if (e.target && e.target.id === 'file-input' && e.target.files.length) {
      upload(e.target.files[0]);
      e.target.value = '';  // the same file can be chosen again after a fix
    }
  });
  function zone(e) { return e.target && e.target.closest ? e.target.closest('#drop-zone') : null; }
  document.addEventListener('dragover', function (e) {
    if (zone(e)) { e.preventDefault(); zone(e).classList.add('dragging'); }
  });
  document.addEventListener('dragleave', function (e) { if (zone(e)) { zone(e).classList.remove('dragging'); } });
  document.addEventListener('drop', function (e) {
    const target = zone(e);
    if (!target) { return; }
    e.preventDefault();
    target.classList.remove('dragging');
    if (e.dataTransfer.files.length) { upload(e.dataTransfer.files[0]); }
  });
  window.addEventListener('pagehide', function () {
    const s = session();
    if (s) { navigator.sendBeacon('/kova/end/' + encodeURIComponent(s)); }
  });
})();
