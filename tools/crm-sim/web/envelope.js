// The answer envelope of this server's API, read the same way by every page: a success gives
// its "data"; anything else throws the server's message, or a plain one naming the status.
'use strict';

async function envelopeData(res) {
  let env;
  try {
    env = await res.json();
  } catch {
    throw new Error(`Sunucu cevabı okunamadı (${res.status})`);
  }
  if (!env || env.status !== 'success') {
    throw new Error((env && env.data && env.data.message) || `Sunucu hatası (${res.status})`);
  }
  return env.data;
}
