// Prices as the storefront shows and reads them; amounts are whole cents.

export function formatPrice(cents) {
  const sign = cents < 0 ? '-' : '';
  const abs = Math.abs(cents);
  const fraction = String(abs % 100).padStart(2, '0');
  return `${sign}$${Math.floor(abs / 100)}.${fraction}`;
}

export function parsePrice(text) {
  const match = /^\$?(\d+)(?:\.(\d{2}))?$/.exec(text.trim());
  if (!match) return null;
  return Number(match[1]) * 100 + Number(match[2] ?? 0);
}
