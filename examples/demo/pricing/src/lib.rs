//! Order totals in whole cents.

/// The price of `quantity` items at `unit_cents` each.
pub fn line_total(unit_cents: u64, quantity: u32) -> u64 {
    unit_cents * u64::from(quantity)
}

/// The sum of the lines of an order, given as (unit price, quantity).
pub fn order_total(lines: &[(u64, u32)]) -> u64 {
    lines.iter().map(|&(unit, quantity)| line_total(unit, quantity)).sum()
}

/// Shipping is free from 50.00 on, else a flat 4.90.
pub fn shipping(total_cents: u64) -> u64 {
    if total_cents >= 5_000 {
        0
    } else {
        490
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn multiplies_unit_price_by_quantity() {
        assert_eq!(line_total(250, 4), 1_000);
    }

    #[test]
    fn sums_the_lines() {
        assert_eq!(order_total(&[(250, 2), (1_000, 1)]), 1_500);
    }

    #[test]
    fn ships_free_from_fifty() {
        assert_eq!(shipping(4_999), 490);
        assert_eq!(shipping(5_000), 0);
    }
}
