import heroUrl from '../assets/tervo-hero.webp';

export { heroUrl };
