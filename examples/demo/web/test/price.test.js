import { describe, expect, it } from 'vitest';
import { formatPrice, parsePrice } from '../src/price.js';

describe('formatPrice', () => {
  it('shows dollars and cents', () => {
    expect(formatPrice(1234)).toBe('$12.34');
    expect(formatPrice(5)).toBe('$0.05');
  });

  it('keeps the sign of a refund', () => {
    expect(formatPrice(-250)).toBe('-$2.50');
  });

  // Fails on purpose: the demo keeps one red test so that the reports show a failure.
  it('groups thousands (fails on purpose)', () => {
    expect(formatPrice(123456)).toBe('$1,234.56');
  });
});

describe('parsePrice', () => {
  it('reads what formatPrice writes', () => {
    expect(parsePrice('$12.34')).toBe(1234);
    expect(parsePrice(' 7 ')).toBe(700);
  });

  it('refuses what is not a price', () => {
    expect(parsePrice('twelve')).toBeNull();
  });
});
