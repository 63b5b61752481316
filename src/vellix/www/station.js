// What the page says about the station: its name and call sign, operator, location and
// grid, antenna, description, banner and contact from the station message; and the list of
// recent spots, each a link that tunes to it.
import { frequencyText } from './tuning.js';

const $ = (id) => document.getElementById(id);

// Contact text becomes a link only when it is plainly a web or mail address.
function contactNode(text) {
  if (/^https?:\/\/[^\s<>"]+$/i.test(text)) {
    const a = document.createElement('a');
    a.href = text;
    a.rel = 'noopener noreferrer';
    a.target = '_blank';
    a.textContent = text;
    return a;
  }
  if (/^[^\s@<>"]+@[^\s@<>"]+\.[^\s@<>"]+$/.test(text)) {
    const a = document.createElement('a');
    a.href = `mailto:${text}`;
    a.textContent = text;
    return a;
  }
  return document.createTextNode(text);
}

export function showStation(m) {
  const s = (m.station && typeof m.station === 'object') ? m.station : {};
  const text = (key) => (typeof s[key] === 'string' ? s[key].trim() : '');
  const name = text('name') || text('callsign') || 'Vellix web SDR';
  $('station-name').textContent = name;
  document.title = name === 'Vellix web SDR' ? name : `${name} · Vellix web SDR`;
  const call = text('callsign');
  $('callsign').textContent = call && call !== name ? call : '';
  const banner = text('banner');
  $('banner').textContent = banner;
  $('banner').hidden = !banner;
  const description = text('description');
  $('description').textContent = description;
  $('description').hidden = !description;

  const facts = $('station-facts');
  facts.textContent = '';
  const place = [text('location'), text('grid')].filter(Boolean).join(', ');
  for (const [label, value] of [['Operator', text('operator')], ['Location', place], ['Antenna', text('antenna')],
    ['Contact', text('contact')]]) {
    if (!value) continue;
    const item = document.createElement('div');
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.appendChild(label === 'Contact' ? contactNode(value) : document.createTextNode(value));
    item.append(dt, dd);
    facts.appendChild(item);
  }
  facts.hidden = !facts.childElementCount;
  $('air').textContent = m.on_air ? 'on the air' : 'not on the air';
  $('air').classList.toggle('off', !m.on_air);
  $('software').textContent = m.software || '';
}

// Listener count, e.g. "3 of 10 listening"; empty when the session is over.
export function showListeners(m) {
  $('listeners').textContent = m ? `${m.listeners} of ${m.limit} listening` : '';
}

function cell(row, text) {
  row.insertCell().textContent = text;
}

// The spots, newest first: `where(spot)` is the tuning that hears one ({ f, mode }) and
// `tune(spot)` is called when the listener follows its link.
export function showSpots(spots, where, tune) {
  const body = $('spots').tBodies[0];
  body.textContent = '';
  for (const spot of spots) {
    const [f, call, mode, snr, time] = spot;
    const row = body.insertRow();
    cell(row, new Date(time * 1000).toISOString().substring(11, 16));
    const link = document.createElement('a');
    const at = frequencyText(f);
    const to = where(spot);
    link.href = `?f=${to.f}&mode=${to.mode}`;
    link.textContent = at;
    link.setAttribute('aria-label', `Tune to ${call} at ${at} kHz`);
    link.addEventListener('click', (event) => {
      event.preventDefault();
      tune(spot);
    });
    row.insertCell().appendChild(link);
    cell(row, call);
    cell(row, mode);
    cell(row, String(snr));
  }
  $('spots-empty').hidden = spots.length > 0;
}
